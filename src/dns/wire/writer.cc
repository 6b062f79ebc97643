/*
 * Lays a DNS message out front to back in the caller's buffer: room for the header is set aside
 * first, questions and records are appended at size_, and Finish fills in the header last, when
 * the counts are known. Whole-record adders go through BeginRecord, the Put calls and
 * CommitRecord, so the all-or-nothing rule is kept in one place: a Put that does not fit only
 * marks the record failed, and CommitRecord then drops it. Counts and section_ advance on commit,
 * so a dropped record leaves no trace in either. BuildQuery and StartReply drive the same writer
 * for complete queries and for the start of replies.
 */
#include "dns/wire/writer.h"

#include <algorithm>
#include <cstring>

#include "dns/wire/bytes.h"

namespace veilgate::dns::wire {

namespace {

// Short enough for the string's inline storage: reporting "full" allocates nothing.
constexpr const char* kFullText = "message full";

}  // namespace

Writer::Writer(std::span<uint8_t> out, const Header& head)
    : buf_(out.data()), cap_(std::min(out.size(), kMaxMessageSize)), head_(head) {
  head_.qdcount = head_.ancount = head_.nscount = head_.arcount = 0;
  if (cap_ < kHeaderSize) {
    // With both at 0 the subtraction cap_ - size_ cannot wrap, and every later question or record
    // finds no room.
    cap_ = size_ = 0;
    full_ = true;
  } else {
    size_ = kHeaderSize;
  }
}

Status Writer::fullError() {
  // Nothing clears this flag, not even Rollback: it tells that an addition once failed, not that
  // there is no room now.
  full_ = true;
  return Fail(kFullText, ErrorKind::NeedMore);
}

uint16_t& Writer::count(Section s) {
  switch (s) {
    case Section::Question:
      return head_.qdcount;
    case Section::Answer:
      return head_.ancount;
    case Section::Authority:
      return head_.nscount;
    case Section::Additional:
      break;
  }
  return head_.arcount;
}

Status Writer::enterSection(Section s) {
  if (open_) return Fail("dns writer: a record is still open");
  if (s < section_)
    return Failf("dns writer: {} section after the {} section", SectionName(s), SectionName(section_));
  // The header's counts are 16 bits wide, so one more entry would wrap the count to 0.
  if (count(s) == 0xFFFF) return Failf("dns writer: more than 65535 {} entries", SectionName(s));
  return Ok();
}

Status Writer::AddQuestion(const NameView& name, uint16_t type, uint16_t klass) {
  if (auto st = enterSection(Section::Question); !st) return st;
  // With room for the longest name there is nothing to measure first.
  size_t n = cap_ - size_ >= kMaxNameSize + 4 ? 0 : name.WireSize();
  if (cap_ - size_ < n + 4) return fullError();
  // The span ends four bytes early to keep room for type and class. In a fresh message
  // "shop.example." takes 14 bytes from offset 12, so the type lands at 26, the class at 28, and
  // size_ ends at 30.
  n = name.CopyTo({buf_ + size_, cap_ - size_ - 4});
  detail::Put16(buf_ + size_ + n, type);
  detail::Put16(buf_ + size_ + n + 2, klass);
  size_ += n + 4;
  ++head_.qdcount;
  return Ok();
}

Status Writer::AddQuestion(std::string_view name, uint16_t type, uint16_t klass) {
  auto nb = NameBuffer::FromText(name);
  if (!nb) return std::unexpected(nb.error());
  return AddQuestion(nb->View(), type, klass);
}

Status Writer::BeginRecord(Section s, const NameView& owner, uint16_t type, uint16_t klass, uint32_t ttl) {
  if (s == Section::Question) return Fail("dns writer: a record cannot go in the question section");
  if (auto st = enterSection(s); !st) return st;
  // Set before the Puts, because reserve refuses to write without an open record. If the owner or
  // a fixed field does not fit, BeginRecord still returns Ok and CommitRecord reports it.
  open_ = true;
  failed_ = false;
  openSection_ = s;
  recordStart_ = size_;
  PutName(owner);
  PutU16(type);
  PutU16(klass);
  PutU32(ttl);
  rdlengthAt_ = size_;
  PutU16(0);
  return Ok();
}

bool Writer::reserve(size_t n) {
  if (!open_ || failed_) return false;
  if (cap_ - size_ < n) {
    // The failure sticks until the record is closed. Otherwise, with 3 bytes left, a PutU32 would
    // be skipped and a following PutU16 would still land, leaving a record with a hole in it.
    failed_ = true;
    return false;
  }
  return true;
}

void Writer::PutU8(uint8_t v) {
  if (reserve(1)) buf_[size_++] = v;
}

void Writer::PutU16(uint16_t v) {
  if (!reserve(2)) return;
  detail::Put16(buf_ + size_, v);
  size_ += 2;
}

void Writer::PutU32(uint32_t v) {
  if (!reserve(4)) return;
  detail::Put32(buf_ + size_, v);
  size_ += 4;
}

void Writer::PutBytes(std::span<const uint8_t> bytes) {
  if (!reserve(bytes.size())) return;
  // memmove, because the source may overlap the output when both lie in the same buffer.
  std::memmove(buf_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void Writer::PutName(const NameView& name) {
  // With room for the longest name there is nothing to measure first.
  if (!reserve(cap_ - size_ >= kMaxNameSize ? 0 : name.WireSize())) return;
  size_ += name.CopyTo({buf_ + size_, cap_ - size_});
}

Status Writer::CommitRecord() {
  if (!open_) return Fail("dns writer: no record is open");
  if (failed_) {
    RollbackRecord();
    return fullError();
  }
  // The 2 is the length field itself. For an A record with the root as owner, starting at 12, the
  // field is at 21 and size_ ends at 27, which gives 4.
  size_t rdlength = size_ - rdlengthAt_ - 2;
  if (rdlength > 0xFFFF) {
    RollbackRecord();
    return Fail("dns writer: rdata longer than 65535 bytes", ErrorKind::Malformed);
  }
  detail::Put16(buf_ + rdlengthAt_, static_cast<uint16_t>(rdlength));
  open_ = false;
  section_ = openSection_;
  ++count(openSection_);
  return Ok();
}

void Writer::RollbackRecord() {
  if (!open_) return;
  // The bytes stay in the buffer past size_ and are overwritten by the next addition; no count
  // changes, since only a commit raises one.
  size_ = recordStart_;
  open_ = false;
  failed_ = false;
}

Status Writer::AddRecord(Section s, const NameView& owner, uint16_t type, uint16_t klass, uint32_t ttl,
                         std::span<const uint8_t> rdata) {
  if (auto st = BeginRecord(s, owner, type, klass, ttl); !st) return st;
  PutBytes(rdata);
  return CommitRecord();
}

Status Writer::AddRecord(Section s, const RecordView& rr) {
  if (auto st = BeginRecord(s, rr.Owner(), rr.Type(), rr.Class(), rr.Ttl()); !st) return st;
  rr.ForEachRdataField([&](const RdataField& f) {
    if (f.isName)
      PutName(f.name);
    else
      PutBytes(f.bytes);
  });
  return CommitRecord();
}

Status Writer::AddRecord(Section s, const Record& rr) {
  auto owner = NameBuffer::FromText(rr.name);
  if (!owner) return std::unexpected(owner.error());
  return AddRecord(s, owner->View(), rr.type, rr.klass, rr.ttl, rr.rdata);
}

Status Writer::AddOpt(const EdnsParams& params, std::span<const EdnsOption> options) {
  // OPT reuses the TTL as three fields: extended rcode in the top byte, version in the next, the
  // DO bit at 0x8000. Rcode part 1, version 0 and DO set give 0x01008000. The class field carries
  // the payload size.
  uint32_t ttl = (uint32_t{params.extendedRcode} << 24) | (uint32_t{params.version} << 16) |
                 (params.dnssecOk ? 0x8000u : 0u);
  if (auto st = BeginRecord(Section::Additional, NameView(), kTypeOPT, params.payloadSize, ttl); !st)
    return st;
  for (const EdnsOption& opt : options) {
    // Checked before the cast below, which would turn a length of 65536 into 0.
    if (opt.data.size() > 0xFFFF) {
      RollbackRecord();
      return Fail("dns writer: EDNS option longer than 65535 bytes", ErrorKind::Malformed);
    }
    PutU16(opt.code);
    PutU16(static_cast<uint16_t>(opt.data.size()));
    PutBytes(opt.data);
  }
  return CommitRecord();
}

Status Writer::AddOpt(const EdnsParams& params, const ClientSubnet& subnet) {
  uint8_t data[20];
  size_t n = subnet.Write(data);
  if (n == 0) return Fail("dns writer: client subnet prefix longer than its address", ErrorKind::Malformed);
  EdnsOption opt{kOptionClientSubnet, std::span<const uint8_t>(data, n)};
  return AddOpt(params, std::span<const EdnsOption>(&opt, 1));
}

Writer::Mark Writer::Checkpoint() const {
  // Take a mark with no record open: size_ would include the unfinished bytes, which the counts do
  // not cover.
  return {size_, {head_.qdcount, head_.ancount, head_.nscount, head_.arcount}, section_};
}

void Writer::Rollback(const Mark& m) {
  RollbackRecord();
  size_ = m.size;
  head_.qdcount = m.counts[0];
  head_.ancount = m.counts[1];
  head_.nscount = m.counts[2];
  head_.arcount = m.counts[3];
  section_ = m.section;
}

std::span<const uint8_t> Writer::Finish() {
  if (cap_ < kHeaderSize) return {};
  EncodeHeader(head_, buf_);
  // An open record is left out of the result but stays open, so it can still be committed and show
  // up in a later Finish.
  return {buf_, open_ ? recordStart_ : size_};
}

Result<size_t> BuildQuery(std::span<uint8_t> out, const QueryParams& q) {
  if (q.subnet && q.ednsPayload == 0)
    return Fail("dns query: a client subnet needs EDNS (a payload size above 0)");
  Header h;
  h.id = q.id;
  h.rd = q.rd;
  Writer w(out, h);
  if (auto st = w.AddQuestion(q.name, q.type, q.klass); !st) return std::unexpected(st.error());
  if (q.ednsPayload != 0) {
    EdnsParams params{q.ednsPayload, 0, 0, q.dnssecOk};
    Status st = q.subnet ? w.AddOpt(params, *q.subnet) : w.AddOpt(params);
    if (!st) return std::unexpected(st.error());
  }
  return w.Finish().size();
}

Result<Writer> StartReply(std::span<uint8_t> out, const Message& query) {
  const Header& qh = query.Head();
  Header h;
  h.id = qh.id;
  h.qr = true;
  h.opcode = qh.opcode;
  if (qh.opcode == kOpcodeQuery) {
    h.rd = qh.rd;
    h.cd = qh.cd;
  }
  h.rcode = kRcodeNoError;
  Writer w(out, h);
  if (auto q = query.FirstQuestion()) {
    if (auto st = w.AddQuestion(*q); !st) return std::unexpected(st.error());
  }
  // Reached with a full writer when the query has no question and the buffer cannot hold even a
  // header; otherwise AddQuestion has already failed.
  if (w.Full()) return Fail(kFullText, ErrorKind::NeedMore);
  return w;
}

}  // namespace veilgate::dns::wire
