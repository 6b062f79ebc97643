// Domain names: views of names inside a received message (compression already
// checked, letter case as received), an owned fixed-size name buffer, and the
// conversion to and from presentation text ("shop.example." with escapes).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "dns/wire/constants.h"
#include "dns/wire/fault.h"

namespace veilgate::dns::wire {

class NameView;

namespace detail {

// Checks the name starting at `pos` of msg[0, size): label types, the 63/255
// limits, and compression pointers (never into the header, never past the
// end, each strictly below where the run it ends began, at most kMaxPointers).
// Labels read in place must end before `limit` (the end of the RDATA holding
// the name, or `size`). On success `next` is the offset just past the name's
// in-place bytes and `wireSize` its uncompressed size.
Fault CheckName(const uint8_t* msg, size_t size, size_t pos, size_t limit, size_t& next, size_t& wireSize);

// Offset just past the in-place bytes of a name already checked.
inline size_t SkipName(const uint8_t* msg, size_t size, size_t pos) {
  while (pos < size) {
    uint8_t b = msg[pos];
    if (b == 0) return pos + 1;
    if ((b & 0xC0) == 0xC0) return pos + 2;
    pos += size_t{b} + 1;
  }
  return size;
}

// Walks the labels of a checked name, calling f(const uint8_t* label, size_t
// length) for each one but the root. Stays inside msg[0, size) and within the
// name limits even if the bytes changed since they were checked.
template <class F>
void WalkLabels(const uint8_t* msg, size_t size, size_t pos, F&& f) {
  size_t total = 1;
  int jumps = 0;
  while (pos < size) {
    uint8_t b = msg[pos];
    if (b == 0) return;
    if ((b & 0xC0) == 0xC0) {
      if (pos + 1 >= size || ++jumps > kMaxPointers) return;
      size_t target = (size_t{b & 0x3Fu} << 8) | msg[pos + 1];
      if (target >= pos) return;
      pos = target;
      continue;
    }
    if ((b & 0xC0) != 0 || pos + 1 + b > size) return;
    total += size_t{b} + 1;
    if (total > kMaxNameSize) return;
    f(msg + pos + 1, size_t{b});
    pos += size_t{b} + 1;
  }
}

struct NameAccess;

}  // namespace detail

// A checked name: either inside a parsed message (possibly compressed, the
// pointers followed on every walk) or an uncompressed name in its own bytes.
// Cheap to copy; valid while the bytes it points into are.
class NameView {
 public:
  NameView();  // the root name "."

  // An uncompressed name that exactly fills `wire` (no compression pointers).
  static Result<NameView> FromWire(std::span<const uint8_t> wire);

  // Uncompressed size, root label included: 1 for ".", at most 255.
  size_t WireSize() const;
  size_t LabelCount() const;
  bool IsRoot() const;

  // Writes the uncompressed form. Returns the bytes written, or 0 (nothing
  // written) when `out` is shorter than WireSize().
  size_t CopyTo(std::span<uint8_t> out) const;

  // Presentation text with a trailing dot, case kept: "ShOp.Example.".
  std::string ToText() const;
  void AppendText(std::string& out) const;

  // Calls f(std::span<const uint8_t> label) for each label, the root excluded.
  template <class F>
  void ForEachLabel(F&& f) const {
    detail::WalkLabels(base_, size_, offset_,
                       [&](const uint8_t* p, size_t n) { f(std::span<const uint8_t>(p, n)); });
  }

  // Same labels, same bytes: letter case matters.
  friend bool operator==(const NameView& a, const NameView& b);
  // Same labels with ASCII letters compared without case (RFC 4343).
  bool EqualsIgnoreCase(const NameView& other) const;

 private:
  friend struct detail::NameAccess;
  NameView(const uint8_t* base, size_t size, size_t offset)
      : base_(base), size_(static_cast<uint16_t>(size)), offset_(static_cast<uint16_t>(offset)) {}

  const uint8_t* base_;
  uint16_t size_;    // bytes of the message (or the standalone name)
  uint16_t offset_;  // where the name starts
};

namespace detail {
struct NameAccess {
  static NameView Make(const uint8_t* base, size_t size, size_t offset) {
    return NameView(base, size, offset);
  }
};
}  // namespace detail

// An uncompressed name held in place (no heap), made from presentation text.
class NameBuffer {
 public:
  NameBuffer() { bytes_[0] = 0; }  // the root name

  // Parses presentation text: labels separated by dots, the trailing dot
  // optional ("shop.example" is taken as "shop.example."), "." the root;
  // "\." and "\\" and "\X" escape one character, "\DDD" one byte (decimal).
  // Errors name the text: invalid name "a..b": empty label.
  static Result<NameBuffer> FromText(std::string_view text);
  static Result<NameBuffer> FromWire(std::span<const uint8_t> wire);
  static NameBuffer From(const NameView& name);

  std::span<const uint8_t> Wire() const { return {bytes_.data(), size_}; }
  NameView View() const;
  std::string ToText() const { return View().ToText(); }

 private:
  std::array<uint8_t, kMaxNameSize> bytes_;
  uint8_t size_ = 1;
};

// Presentation text of the uncompressed name that exactly fills `wire`.
Result<std::string> NameWireToText(std::span<const uint8_t> wire);

// Case-insensitive comparison of two presentation texts as names: escapes are
// decoded and a missing trailing dot is the same name ("Shop.Example" equals
// "shop.example."). Texts that are not valid names compare unequal.
bool EqualNameTextsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace veilgate::dns::wire
