/*
 * Checks a message in one pass and then serves it through views. Parse walks the questions and
 * records and keeps only the section offsets, the end and the place of the OPT record. The
 * iterators start from those offsets and walk the same bytes again, reading the fixed fields
 * without new bounds checks, so they depend on Parse having accepted the message. The RDATA
 * methods share one field walk, which gives names and opaque bytes separately.
 */
#include "dns/wire/message.h"

#include <cstring>

#include "dns/wire/bytes.h"

namespace veilgate::dns::wire {

namespace {

using detail::Fault;

// Size of a record's fixed fields after the owner: TYPE, CLASS, TTL, RDLENGTH.
constexpr size_t kRecordFixed = 10;
// The type and class after a question's name.
constexpr size_t kQuestionFixed = 4;

// The index counts from 0 but the text from 1, so index 1 in the answers reads "answer 2". An
// empty part is left out together with its colon.
std::unexpected<Error> fault(Fault f, Section s, size_t index, const char* part) {
  std::string text =
      part[0] != '\0'
          ? fmt::format("dns message: {} {}: {}: {}", SectionName(s), index + 1, part, detail::FaultText(f))
          : fmt::format("dns message: {} {}: {}", SectionName(s), index + 1, detail::FaultText(f));
  return std::unexpected(Error(std::move(text), detail::FaultKind(f)));
}

const char* rdataPart(uint16_t type) {
  const detail::RdataLayout* layout = detail::LayoutOf(type);
  if (layout == nullptr) return "rdata";
  // Static texts, so an error costs one formatting only.
  switch (type) {
    case kTypeA:
      return "A rdata";
    case kTypeAAAA:
      return "AAAA rdata";
    case kTypeNS:
      return "NS rdata";
    case kTypeCNAME:
      return "CNAME rdata";
    case kTypeSOA:
      return "SOA rdata";
    case kTypePTR:
      return "PTR rdata";
    case kTypeMX:
      return "MX rdata";
    case kTypeSRV:
      return "SRV rdata";
    case kTypeNAPTR:
      return "NAPTR rdata";
    default:
      return "rdata";
  }
}

// Checks the OPT record at `rr`: where it may be, its owner, its options.
Fault checkOpt(const uint8_t* msg, Section s, size_t ownerOffset, size_t rdStart, size_t rdEnd,
               bool seenOpt) {
  if (s != Section::Additional) return Fault::OptOutsideAdditional;
  // The root name is a single zero byte. A compression pointer leading to the root is refused too,
  // which lets Edns step over the owner as exactly one byte.
  if (msg[ownerOffset] != 0) return Fault::OptNotRoot;
  if (seenOpt) return Fault::OptTwice;
  for (size_t pos = rdStart; pos < rdEnd;) {
    // Both tests compare against the bytes left, so pos never passes rdEnd. Empty RDATA skips the
    // loop and is valid.
    if (rdEnd - pos < 4) return Fault::OptOptionTruncated;
    size_t len = detail::Get16(msg + pos + 2);
    if (rdEnd - pos - 4 < len) return Fault::OptOptionTruncated;
    pos += 4 + len;
  }
  return Fault::None;
}

}  // namespace

const char* SectionName(Section s) {
  switch (s) {
    case Section::Question:
      return "question";
    case Section::Answer:
      return "answer";
    case Section::Authority:
      return "authority";
    case Section::Additional:
      return "additional";
  }
  return "section";
}

Result<Message> Message::Parse(std::span<const uint8_t> wire, ParseOptions options) {
  // This limit is what makes the 16-bit casts of offsets below lossless.
  if (wire.size() > kMaxMessageSize)
    return Fail(fmt::format("dns message: {} bytes, longer than 65535", wire.size()), ErrorKind::Malformed);
  auto head = ReadHeader(wire);
  if (!head) return std::unexpected(head.error());

  Message m;
  m.wire_ = wire;
  m.head_ = *head;
  const uint8_t* msg = wire.data();
  const size_t size = wire.size();
  size_t pos = kHeaderSize;

  m.start_[0] = static_cast<uint16_t>(pos);
  // The count is the sender's claim; one too large ends in a fault once the bytes run out.
  for (size_t i = 0; i < m.head_.qdcount; ++i) {
    size_t next = 0, wireSize = 0;
    Fault f = detail::CheckName(msg, size, pos, size, next, wireSize);
    if (f != Fault::None) return fault(f, Section::Question, i, "name");
    if (size - next < kQuestionFixed) return fault(Fault::QuestionTruncated, Section::Question, i, "");
    pos = next + kQuestionFixed;
  }

  const uint16_t counts[3] = {m.head_.ancount, m.head_.nscount, m.head_.arcount};
  const Section sections[3] = {Section::Answer, Section::Authority, Section::Additional};
  for (int s = 0; s < 3; ++s) {
    // Set for an empty section too, whose start then equals that of the next. Slot 0 belongs to
    // the questions, hence the shift by one.
    m.start_[s + 1] = static_cast<uint16_t>(pos);
    for (size_t i = 0; i < counts[s]; ++i) {
      size_t owner = pos, next = 0, wireSize = 0;
      Fault f = detail::CheckName(msg, size, pos, size, next, wireSize);
      if (f != Fault::None) return fault(f, sections[s], i, "owner name");
      if (size - next < kRecordFixed) return fault(Fault::RecordTruncated, sections[s], i, "");
      uint16_t type = detail::Get16(msg + next);
      size_t rdStart = next + kRecordFixed;
      // Computed as size_t, so a large RDLENGTH cannot wrap around and slip under the size check.
      size_t rdEnd = rdStart + detail::Get16(msg + next + 8);
      if (rdEnd > size) return fault(Fault::RdataTruncated, sections[s], i, "");
      if (type == kTypeOPT) {
        // An offset of 0 can mean "no OPT yet" because records start after the 12-byte header.
        f = checkOpt(msg, sections[s], owner, rdStart, rdEnd, m.optOffset_ != 0);
        if (f != Fault::None) return fault(f, sections[s], i, "");
        m.optOffset_ = static_cast<uint16_t>(owner);
      } else {
        f = detail::CheckRdata(msg, size, type, rdStart, rdEnd);
        if (f != Fault::None) return fault(f, sections[s], i, rdataPart(type));
      }
      pos = rdEnd;
    }
  }
  // The iterators take this as the message size, which leaves trailing bytes out when they are
  // allowed.
  m.end_ = static_cast<uint16_t>(pos);
  if (pos != size && !options.allowTrailingBytes)
    return Fail(fmt::format("dns message: {} trailing bytes after the last record", size - pos),
                ErrorKind::Malformed);
  return m;
}

QuestionRange Message::Questions() const {
  return {QuestionIterator(wire_.data(), end_, start_[0], head_.qdcount), head_.qdcount};
}

std::optional<QuestionView> Message::FirstQuestion() const {
  if (head_.qdcount == 0) return std::nullopt;
  return *Questions().begin();
}

RecordRange Message::Records(Section s) const {
  size_t count = 0;
  switch (s) {
    case Section::Question:
      // Questions have no TTL or RDATA and cannot be seen as records, so this range is empty even
      // if there are questions.
      return {RecordIterator(), 0};
    case Section::Answer:
      count = head_.ancount;
      break;
    case Section::Authority:
      count = head_.nscount;
      break;
    case Section::Additional:
      count = head_.arcount;
      break;
  }
  return {RecordIterator(wire_.data(), end_, start_[static_cast<int>(s)], count, s), count};
}

std::optional<EdnsView> Message::Edns() const {
  if (optOffset_ == 0) return std::nullopt;
  // From here the type is at 0, the class at 2, the TTL at 4 and RDLENGTH at 8, with the options
  // following at 10.
  const uint8_t* p = wire_.data() + optOffset_ + 1;  // past the root owner
  return EdnsView(detail::Get16(p + 2), detail::Get32(p + 4),
                  std::span<const uint8_t>(p + kRecordFixed, detail::Get16(p + 8)));
}

uint16_t Message::FullRcode() const {
  auto edns = Edns();
  // An extended part of 1 with header bits 0 gives 16; without an OPT record the header's bits are
  // the whole code.
  return static_cast<uint16_t>((edns ? edns->ExtendedRcode() << 4 : 0) | head_.rcode);
}

QuestionView QuestionIterator::operator*() const {
  size_t next = detail::SkipName(msg_, size_, offset_);
  return {detail::NameAccess::Make(msg_, size_, offset_), detail::Get16(msg_ + next),
          detail::Get16(msg_ + next + 2)};
}

QuestionIterator& QuestionIterator::operator++() {
  // Questions vary in length with their names, so the next one is found by skipping the name
  // again.
  offset_ = detail::SkipName(msg_, size_, offset_) + kQuestionFixed;
  --left_;
  return *this;
}

RecordIterator::RecordIterator(const uint8_t* msg, size_t size, size_t offset, size_t count, Section section)
    : left_(count) {
  cur_.msg_ = msg;
  cur_.size_ = static_cast<uint16_t>(size);
  cur_.section_ = section;
  next_ = offset;
  // An empty section may start right at the end of the message, where there is nothing to read.
  if (left_ > 0) load();
}

// Fills cur_ from the record at next_, then moves next_ to the record after it, so it must run
// once per step.
void RecordIterator::load() {
  const uint8_t* msg = cur_.msg_;
  size_t p = detail::SkipName(msg, cur_.size_, next_);
  cur_.ownerOffset_ = static_cast<uint16_t>(next_);
  cur_.type_ = detail::Get16(msg + p);
  cur_.klass_ = detail::Get16(msg + p + 2);
  cur_.ttl_ = detail::Get32(msg + p + 4);
  cur_.rdataSize_ = detail::Get16(msg + p + 8);
  cur_.rdataOffset_ = static_cast<uint16_t>(p + kRecordFixed);
  next_ = p + kRecordFixed + cur_.rdataSize_;
}

RecordIterator& RecordIterator::operator++() {
  // Counting down first keeps load from reading beyond the section's last record. Must not be
  // called on an iterator already at the end, as left_ would wrap.
  if (--left_ > 0) load();
  return *this;
}

size_t RecordView::RdataWireSize() const {
  size_t n = 0;
  // Can exceed the RDLENGTH: an MX whose exchange is a pointer to example.com has 4 bytes in the
  // message but counts 2 + 13 = 15 here.
  ForEachRdataField([&](const RdataField& f) { n += f.isName ? f.name.WireSize() : f.bytes.size(); });
  return n;
}

std::optional<size_t> RecordView::CopyRdataTo(std::span<uint8_t> out) const {
  // Checked before the first write, so a short buffer stays untouched and the subspan offsets
  // below stay in range.
  if (out.size() < RdataWireSize()) return std::nullopt;
  size_t n = 0;
  ForEachRdataField([&](const RdataField& f) {
    if (f.isName) {
      n += f.name.CopyTo(out.subspan(n));
    } else {
      // Unlike memcpy, this permits the output to overlap the source bytes.
      std::memmove(out.data() + n, f.bytes.data(), f.bytes.size());
      n += f.bytes.size();
    }
  });
  return n;
}

std::vector<uint8_t> RecordView::RdataCopy() const {
  std::vector<uint8_t> out(RdataWireSize());
  // The buffer has exactly the needed size, so the result needs no check.
  CopyRdataTo(out);
  return out;
}

std::optional<NameView> RecordView::RdataName(size_t index) const {
  std::optional<NameView> found;
  size_t seen = 0;
  ForEachRdataField([&](const RdataField& f) {
    // seen advances on names only, so index 1 of an SOA gives the RNAME. The walk continues after
    // a match, but seen has then passed index and found is not overwritten.
    if (f.isName && seen++ == index) found = f.name;
  });
  return found;
}

}  // namespace veilgate::dns::wire
