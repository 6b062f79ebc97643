#include "dns/wire/name.h"

#include <array>
#include <cstring>
#include <string_view>

#include "base/quote.h"

namespace veilgate::dns::wire {

namespace detail {

Fault CheckName(const uint8_t* msg, size_t size, size_t pos, size_t limit, size_t& next, size_t& wireSize) {
  size_t runStart = pos;  // pointers must land strictly below this
  size_t end = limit;     // in-place labels stop at the RDATA end; after a jump, the message end
  size_t total = 1;       // the root label
  int jumps = 0;
  bool jumped = false;
  for (;;) {
    if (pos >= end) return end < size ? Fault::NameOverrunsRdata : Fault::NameTruncated;
    uint8_t b = msg[pos];
    if (b == 0) {
      if (!jumped) next = pos + 1;
      wireSize = total;
      return Fault::None;
    }
    if ((b & 0xC0) == 0xC0) {
      if (pos + 1 >= end) return end < size ? Fault::NameOverrunsRdata : Fault::NameTruncated;
      size_t target = (size_t{b & 0x3Fu} << 8) | msg[pos + 1];
      if (!jumped) next = pos + 2;
      if (target < kHeaderSize) return Fault::PointerIntoHeader;
      if (target >= size) return Fault::PointerPastEnd;
      if (target >= runStart) return Fault::PointerNotBackwards;
      if (++jumps > kMaxPointers) return Fault::TooManyPointers;
      jumped = true;
      runStart = target;
      pos = target;
      end = size;
      continue;
    }
    if ((b & 0xC0) != 0) return Fault::LabelType;
    total += size_t{b} + 1;
    if (total > kMaxNameSize) return Fault::NameTooLong;
    pos += size_t{b} + 1;
  }
}

const char* FaultText(Fault f) {
  switch (f) {
    case Fault::None:
      return "no error";
    case Fault::NameTruncated:
      return "name runs past the end of the message";
    case Fault::QuestionTruncated:
      return "question runs past the end of the message";
    case Fault::RecordTruncated:
      return "record runs past the end of the message";
    case Fault::RdataTruncated:
      return "rdata runs past the end of the message";
    case Fault::LabelType:
      return "label longer than 63 bytes or of an unknown type";
    case Fault::PointerIntoHeader:
      return "compression pointer into the header";
    case Fault::PointerPastEnd:
      return "compression pointer past the end of the message";
    case Fault::PointerNotBackwards:
      return "compression pointer does not point backwards";
    case Fault::TooManyPointers:
      return "too many compression pointers";
    case Fault::NameTooLong:
      return "name longer than 255 bytes";
    case Fault::NameOverrunsRdata:
      return "name runs past the end of the rdata";
    case Fault::RdataTooShort:
      return "rdata too short for its type";
    case Fault::RdataTrailing:
      return "rdata longer than its fields";
    case Fault::OptOutsideAdditional:
      return "OPT record outside the additional section";
    case Fault::OptNotRoot:
      return "OPT record owner is not the root name";
    case Fault::OptTwice:
      return "second OPT record";
    case Fault::OptOptionTruncated:
      return "EDNS option runs past the end of the OPT record";
  }
  return "unknown fault";
}

ErrorKind FaultKind(Fault f) {
  switch (f) {
    case Fault::NameTruncated:
    case Fault::QuestionTruncated:
    case Fault::RecordTruncated:
    case Fault::RdataTruncated:
      return ErrorKind::NeedMore;
    default:
      return ErrorKind::Malformed;
  }
}

}  // namespace detail

namespace {

constexpr uint8_t kRootWire[1] = {0};

uint8_t lowerAscii(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }

// Bytes a name's text holds as they are: printable ASCII but the characters
// that mean something in zone files.
constexpr std::array<bool, 256> kPlainText = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x21; c <= 0x7E; ++c) plain[c] = true;
  for (char c : std::string_view(".\\\"();@$")) plain[static_cast<uint8_t>(c)] = false;
  return plain;
}();

// Writes a label's text at out and returns its length (at most 4 bytes per
// label byte). Characters that mean something in zone files get a
// backslash; bytes outside printable ASCII are written as \DDD.
size_t labelText(char* out, const uint8_t* p, size_t n) {
  char* at = out;
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = p[i];
    if (kPlainText[c]) {
      *at++ = static_cast<char>(c);
    } else if (c >= 0x21 && c <= 0x7E) {
      *at++ = '\\';
      *at++ = static_cast<char>(c);
    } else {
      *at++ = '\\';
      *at++ = static_cast<char>('0' + c / 100);
      *at++ = static_cast<char>('0' + c / 10 % 10);
      *at++ = static_cast<char>('0' + c % 10);
    }
  }
  return static_cast<size_t>(at - out);
}

// Fills out[0, 255) from presentation text; returns the wire size or an
// explanation (a static text) in *why.
size_t encodeText(std::string_view text, uint8_t* out, const char** why) {
  if (text.empty()) return *why = "empty name", 0;
  if (text == ".") return out[0] = 0, 1;
  size_t size = 0;   // bytes written
  size_t label = 0;  // where the length byte of the current label sits
  size_t len = 0;    // bytes in the current label
  out[0] = 0;
  size = 1;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      if (len == 0) return *why = "empty label", 0;
      out[label] = static_cast<uint8_t>(len);
      label = size;
      len = 0;
      if (size >= kMaxNameSize) return *why = "name longer than 255 bytes", 0;
      out[size++] = 0;
      continue;
    }
    uint8_t byte = static_cast<uint8_t>(c);
    if (c == '\\') {
      if (i + 1 >= text.size()) return *why = "name ends in a lone backslash", 0;
      char d = text[++i];
      if (d >= '0' && d <= '9') {
        if (i + 2 >= text.size() || text[i + 1] < '0' || text[i + 1] > '9' || text[i + 2] < '0' ||
            text[i + 2] > '9')
          return *why = "\\DDD escape needs three digits", 0;
        int v = (d - '0') * 100 + (text[i + 1] - '0') * 10 + (text[i + 2] - '0');
        if (v > 255) return *why = "\\DDD escape over 255", 0;
        byte = static_cast<uint8_t>(v);
        i += 2;
      } else {
        byte = static_cast<uint8_t>(d);
      }
    }
    if (++len > kMaxLabelSize) return *why = "label longer than 63 bytes", 0;
    if (size >= kMaxNameSize) return *why = "name longer than 255 bytes", 0;
    out[size++] = byte;
  }
  if (len > 0) {  // no trailing dot: close the last label and add the root
    out[label] = static_cast<uint8_t>(len);
    if (size >= kMaxNameSize) return *why = "name longer than 255 bytes", 0;
    out[size++] = 0;
  }
  return size;
}

}  // namespace

NameView::NameView() : base_(kRootWire), size_(1), offset_(0) {}

Result<NameView> NameView::FromWire(std::span<const uint8_t> wire) {
  if (wire.size() > kMaxNameSize) return Fail("name longer than 255 bytes", ErrorKind::Malformed);
  size_t next = 0, wireSize = 0;
  // Pointers must point below the name's start, which is 0: none can pass.
  detail::Fault f = detail::CheckName(wire.data(), wire.size(), 0, wire.size(), next, wireSize);
  if (f == detail::Fault::PointerIntoHeader) f = detail::Fault::PointerNotBackwards;
  if (f != detail::Fault::None) return Fail(detail::FaultText(f), detail::FaultKind(f));
  if (next != wire.size()) return Fail("bytes after the name's root label", ErrorKind::Malformed);
  return NameView(wire.data(), wire.size(), 0);
}

size_t NameView::WireSize() const {
  size_t n = 1;
  detail::WalkLabels(base_, size_, offset_, [&](const uint8_t*, size_t len) { n += len + 1; });
  return n;
}

size_t NameView::LabelCount() const {
  size_t n = 0;
  detail::WalkLabels(base_, size_, offset_, [&](const uint8_t*, size_t) { ++n; });
  return n;
}

bool NameView::IsRoot() const { return offset_ < size_ && base_[offset_] == 0; }

size_t NameView::CopyTo(std::span<uint8_t> out) const {
  // With room for the longest name there is nothing to measure first.
  if (out.size() < kMaxNameSize && out.size() < WireSize()) return 0;
  uint8_t* p = out.data();
  // memmove: a reply may be written over the query it copies the name from.
  detail::WalkLabels(base_, size_, offset_, [&](const uint8_t* label, size_t len) {
    std::memmove(p + 1, label, len);
    *p = static_cast<uint8_t>(len);
    p += len + 1;
  });
  *p = 0;
  return static_cast<size_t>(p + 1 - out.data());
}

std::string NameView::ToText() const {
  std::string s;
  AppendText(s);
  return s;
}

void NameView::AppendText(std::string& out) const {
  // Every wire byte of a name is at most 4 bytes of text, so the whole text
  // fits here and goes into out with one append.
  char text[4 * kMaxNameSize];
  size_t n = 0;
  detail::WalkLabels(base_, size_, offset_, [&](const uint8_t* label, size_t len) {
    n += labelText(text + n, label, len);
    text[n++] = '.';
  });
  if (n == 0) text[n++] = '.';
  out.append(text, n);
}

namespace {

// Compares two checked names label by label; `fold` lowers ASCII letters.
template <bool fold>
bool sameLabels(const NameView& a, const NameView& b) {
  // Names are at most 127 labels; flatten one side, then walk the other.
  uint8_t flat[kMaxNameSize];
  size_t n = a.CopyTo(flat);
  size_t pos = 0;
  bool same = true;
  b.ForEachLabel([&](std::span<const uint8_t> label) {
    if (!same) return;
    if (pos >= n || flat[pos] != label.size()) {
      same = false;
      return;
    }
    for (size_t i = 0; i < label.size(); ++i) {
      uint8_t x = flat[pos + 1 + i], y = label[i];
      if (fold ? lowerAscii(x) != lowerAscii(y) : x != y) {
        same = false;
        return;
      }
    }
    pos += label.size() + 1;
  });
  return same && pos < n && flat[pos] == 0;
}

}  // namespace

bool operator==(const NameView& a, const NameView& b) { return sameLabels<false>(a, b); }

bool NameView::EqualsIgnoreCase(const NameView& other) const { return sameLabels<true>(*this, other); }

Result<NameBuffer> NameBuffer::FromText(std::string_view text) {
  NameBuffer nb;
  const char* why = nullptr;
  size_t n = encodeText(text, nb.bytes_.data(), &why);
  if (n == 0) return Fail(fmt::format("invalid name {}: {}", Quote(text), why), ErrorKind::Malformed);
  nb.size_ = static_cast<uint8_t>(n);
  return nb;
}

Result<NameBuffer> NameBuffer::FromWire(std::span<const uint8_t> wire) {
  auto view = NameView::FromWire(wire);
  if (!view) return std::unexpected(view.error());
  return From(*view);
}

NameBuffer NameBuffer::From(const NameView& name) {
  NameBuffer nb;
  nb.size_ = static_cast<uint8_t>(name.CopyTo(nb.bytes_));
  return nb;
}

NameView NameBuffer::View() const { return detail::NameAccess::Make(bytes_.data(), size_, 0); }

Result<std::string> NameWireToText(std::span<const uint8_t> wire) {
  auto view = NameView::FromWire(wire);
  if (!view) return std::unexpected(view.error());
  return view->ToText();
}

bool EqualNameTextsIgnoreCase(std::string_view a, std::string_view b) {
  uint8_t wa[kMaxNameSize], wb[kMaxNameSize];
  const char* why = nullptr;
  size_t na = encodeText(a, wa, &why);
  size_t nb = encodeText(b, wb, &why);
  if (na == 0 || nb == 0 || na != nb) return false;
  for (size_t i = 0; i < na; ++i)
    if (lowerAscii(wa[i]) != lowerAscii(wb[i])) return false;
  return true;
}

}  // namespace veilgate::dns::wire
