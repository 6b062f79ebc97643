// The writer: fills a caller-provided buffer with a DNS message, never
// compressing names (names keep the case they are given in). Each addition
// is all or nothing: when a record does not fit, nothing of it stays, the
// writer reports "full" (ErrorKind::NeedMore, "message full") and the
// caller sets TC and stops. Checkpoint/Rollback undo a group of additions.
//
//   auto w = StartReply(buffer, query);              // header + first question
//   for (...) if (!w->AddRecord(Section::Answer, rr)) { w->Head().tc = true; break; }
//   send(w->Finish());
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "dns/wire/client_subnet.h"
#include "dns/wire/constants.h"
#include "dns/wire/edns.h"
#include "dns/wire/header.h"
#include "dns/wire/message.h"
#include "dns/wire/name.h"
#include "dns/wire/record.h"

namespace veilgate::dns::wire {

class Writer {
 public:
  // Writes into `out`, of which at most 65535 bytes are used. With fewer
  // than 12 bytes the writer is full from the start.
  explicit Writer(std::span<uint8_t> out, const Header& head = {});

  // The header Finish writes; its four counts are the writer's own.
  Header& Head() { return head_; }
  const Header& Head() const { return head_; }

  // Questions come before every record.
  Status AddQuestion(const NameView& name, uint16_t type, uint16_t klass = kClassIN);
  Status AddQuestion(std::string_view name, uint16_t type, uint16_t klass = kClassIN);
  Status AddQuestion(const QuestionView& q) { return AddQuestion(q.name, q.type, q.klass); }
  Status AddQuestion(const Question& q) { return AddQuestion(std::string_view(q.name), q.type, q.klass); }

  // Records go in section order (answer, authority, additional); adding to
  // an earlier section than the last one used is refused.
  // A record of a parsed message, the names in its RDATA written out whole.
  Status AddRecord(Section s, const RecordView& rr);
  // A record from its parts; `rdata` is written as given (uncompressed).
  Status AddRecord(Section s, const NameView& owner, uint16_t type, uint16_t klass, uint32_t ttl,
                   std::span<const uint8_t> rdata);
  Status AddRecord(Section s, const Record& rr);

  // The OPT record (additional section) with the given options in order.
  Status AddOpt(const EdnsParams& params, std::span<const EdnsOption> options = {});
  // The OPT record carrying one Client Subnet option.
  Status AddOpt(const EdnsParams& params, const ClientSubnet& subnet);

  // A record built piece by piece: BeginRecord, Put*, then CommitRecord (the
  // count goes up, or the "full" error and nothing of the record stays) or
  // RollbackRecord. Puts after a failed one do nothing.
  Status BeginRecord(Section s, const NameView& owner, uint16_t type, uint16_t klass, uint32_t ttl);
  void PutU8(uint8_t v);
  void PutU16(uint16_t v);
  void PutU32(uint32_t v);
  void PutBytes(std::span<const uint8_t> bytes);
  void PutName(const NameView& name);  // uncompressed
  Status CommitRecord();
  void RollbackRecord();

  struct Mark {
    size_t size;
    uint16_t counts[4];
    Section section;
  };
  Mark Checkpoint() const;
  void Rollback(const Mark& m);

  // Some addition failed for lack of room.
  bool Full() const { return full_; }
  size_t Size() const { return size_; }
  size_t Room() const { return cap_ - size_; }

  // Writes the header and returns the message so far. The writer may go on
  // afterwards; call Finish again for the longer message.
  std::span<const uint8_t> Finish();

 private:
  Status fullError();
  bool reserve(size_t n);  // room for n more bytes in the open record, else marks it failed
  Status enterSection(Section s);
  uint16_t& count(Section s);

  uint8_t* buf_;
  size_t cap_;
  size_t size_ = 0;
  Header head_;
  Section section_ = Section::Question;
  bool full_ = false;
  // The open record, between BeginRecord and Commit/RollbackRecord.
  bool open_ = false;
  bool failed_ = false;
  Section openSection_ = Section::Answer;
  size_t recordStart_ = 0;
  size_t rdlengthAt_ = 0;
};

struct QueryParams {
  uint16_t id = 0;
  std::string_view name;  // presentation text, "shop.example." or "shop.example"
  uint16_t type = kTypeA;
  uint16_t klass = kClassIN;
  bool rd = true;
  uint16_t ednsPayload = 0;  // 0: no OPT record; else its UDP payload size (say 1232 or 1300)
  bool dnssecOk = false;
  std::optional<ClientSubnet> subnet;  // needs an OPT record: ednsPayload > 0
};

// Writes a query; returns its size.
Result<size_t> BuildQuery(std::span<uint8_t> out, const QueryParams& q);

// Starts the reply to `query`: the same ID, QR set, the opcode copied, RD and
// CD copied when the opcode is QUERY, every other flag clear, NOERROR, and the
// first question only (none if the query has none). `out` may be the buffer
// the query was read from: only its header and first question are read, and
// they are rewritten where they stand.
Result<Writer> StartReply(std::span<uint8_t> out, const Message& query);

}  // namespace veilgate::dns::wire
