#include "dns/pool/prepared_query.h"

#include <openssl/rand.h>

#include <algorithm>
#include <optional>
#include <random>

#include "dns/wire/bytes.h"
#include "dns/wire/constants.h"
#include "dns/wire/writer.h"

namespace veilgate::dns {
namespace {

// An OPT record without options: root owner, TYPE, CLASS (the payload),
// TTL (extended rcode, version, flags) and RDLENGTH.
constexpr size_t kOptSize = 1 + 2 + 2 + 4 + 2;
constexpr size_t kARCountOffset = 10;

}  // namespace

uint16_t RandomQueryID() {
  struct Batch {
    std::array<uint16_t, 256> ids;
    size_t next = 256;
  };
  thread_local Batch batch;
  if (batch.next == batch.ids.size()) {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(batch.ids.data()), sizeof(batch.ids)) != 1) {
      // OpenSSL's generator failed to seed (it never does on Linux with
      // getrandom); the kernel's is the next best.
      std::random_device device;
      for (auto& id : batch.ids) id = static_cast<uint16_t>(device());
    }
    batch.next = 0;
  }
  return batch.ids[batch.next++];
}

void PutMessageID(std::span<uint8_t> message, uint16_t id) { wire::detail::Put16(message.data(), id); }

std::span<uint8_t> PreparedQuery::storage() {
  if (2 + size_ <= kInline) return std::span(inline_).first(2 + size_);
  heap_.resize(2 + size_);
  return heap_;
}

std::span<const uint8_t> PreparedQuery::Framed() const {
  const uint8_t* data = 2 + size_ <= kInline ? inline_.data() : heap_.data();
  return {data, 2 + size_};
}

uint16_t PreparedQuery::WireID() const { return wire::detail::Get16(Framed().data() + 2); }

void PreparedQuery::SetWireID(uint16_t id) { wire::detail::Put16(storage().data() + 2, id); }

Status PreparedQuery::Prepare(std::span<const uint8_t> query, uint16_t ednsPayload) {
  auto msg = wire::Message::Parse(query);
  if (!msg) return Wrap("invalid query", std::move(msg.error()));
  auto question = msg->FirstQuestion();
  if (!question) return Fail("invalid query: no question");

  std::optional<size_t> optClass;  // offset of the OPT record's CLASS field: the payload size
  for (const wire::RecordView& rr : msg->Additional())
    if (rr.IsOpt()) optClass = static_cast<size_t>(rr.RawRdata().data() - query.data()) - 8;
  const bool addOpt = ednsPayload != 0 && !optClass;
  const size_t size = query.size() + (addOpt ? kOptSize : 0);
  if (size > wire::kMaxMessageSize) return Fail("invalid query: too large");

  size_ = size;
  auto out = storage();
  wire::detail::Put16(out.data(), static_cast<uint16_t>(size_));
  uint8_t* message = out.data() + 2;
  std::copy(query.begin(), query.end(), message);
  if (ednsPayload != 0) {
    if (optClass) {
      wire::detail::Put16(message + *optClass, ednsPayload);
    } else {
      uint8_t* opt = message + query.size();
      std::fill_n(opt, kOptSize, 0);
      wire::detail::Put16(opt + 1, wire::kTypeOPT);
      wire::detail::Put16(opt + 3, ednsPayload);
      wire::detail::Put16(message + kARCountOffset, static_cast<uint16_t>(msg->Head().arcount + 1));
    }
  }
  callerID_ = msg->Head().id;
  // The first name of a message cannot be compressed: a pointer could only
  // point back into the header, which the reader refuses.
  qnameOffset_ = wire::kHeaderSize;
  qnameSize_ = question->name.WireSize();
  qtype_ = question->type;
  qclass_ = question->klass;
  return Ok();
}

Status PreparedQuery::Build(const wire::NameView& name, uint16_t type, uint16_t ednsPayload) {
  // The longest name still fits the inline room: no allocation here.
  size_ = kInline - 2;
  auto out = storage();
  wire::Header h;
  h.rd = true;
  wire::Writer w(out.subspan(2), h);
  if (auto st = w.AddQuestion(name, type, wire::kClassIN); !st) return st;
  if (auto st = w.AddOpt({ednsPayload, 0, 0, true}); !st) return st;
  size_ = w.Finish().size();
  wire::detail::Put16(out.data(), static_cast<uint16_t>(size_));
  callerID_ = 0;
  qnameOffset_ = wire::kHeaderSize;
  qnameSize_ = name.WireSize();
  qtype_ = type;
  qclass_ = wire::kClassIN;
  return Ok();
}

Status PreparedQuery::Matches(const wire::Message& response) const {
  const wire::Header& head = response.Head();
  if (!head.qr) return Fail("not a response");
  if (head.id != WireID()) return Failf("response ID {} is not the query's {}", head.id, WireID());
  auto question = response.FirstQuestion();
  if (!question) return Fail("response without a question");
  auto asked = wire::NameView::FromWire(Bytes().subspan(qnameOffset_, qnameSize_));
  if (!asked || question->type != qtype_ || question->klass != qclass_ ||
      !question->name.EqualsIgnoreCase(*asked))
    return Fail("response is for another question");
  return Ok();
}

}  // namespace veilgate::dns
