// Small helpers that spell DNS wire in tests, so a case reads as the message
// it is: msg({header(1, 0, 0, 0), question(name("a.example."), 1)}).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veilgate::dns::wire::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes u8(uint8_t v) { return {v}; }
inline Bytes u16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
inline Bytes u32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes msg(std::initializer_list<Bytes> parts) { return cat(parts); }

// Raw bytes from a string literal, embedded NULs included when sized.
inline Bytes raw(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Header with the given counts; flags default to a plain query with RD.
inline Bytes header(uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar, uint16_t id = 0x1234,
                    uint16_t flags = 0x0100) {
  return cat({u16(id), u16(flags), u16(qd), u16(an), u16(ns), u16(ar)});
}

// Labels of a dotted name ending in the root label; no escapes ("." = root).
inline Bytes name(std::string_view dotted) {
  Bytes out;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string_view::npos) dot = dotted.size();
    if (dot > start) {
      out.push_back(static_cast<uint8_t>(dot - start));
      out.insert(out.end(), dotted.begin() + start, dotted.begin() + dot);
    }
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

// Labels without the root label, to end in a pointer: cat({labels("www"), ptr(12)}).
inline Bytes labels(std::string_view dotted) {
  Bytes out = name(dotted);
  out.pop_back();
  return out;
}

inline Bytes label(size_t length, char fill = 'a') {
  Bytes out{static_cast<uint8_t>(length)};
  out.insert(out.end(), length, static_cast<uint8_t>(fill));
  return out;
}

inline Bytes ptr(uint16_t offset) { return u16(static_cast<uint16_t>(0xC000 | offset)); }

inline Bytes question(const Bytes& qname, uint16_t type, uint16_t klass = 1) {
  return cat({qname, u16(type), u16(klass)});
}

// A record; RDLENGTH is the size of `rdata`.
inline Bytes rr(const Bytes& owner, uint16_t type, uint16_t klass, uint32_t ttl, const Bytes& rdata) {
  return cat({owner, u16(type), u16(klass), u32(ttl), u16(static_cast<uint16_t>(rdata.size())), rdata});
}

// An OPT record: root owner, CLASS = payload, TTL = ext rcode|version|flags.
inline Bytes opt(uint16_t payload, uint32_t ttl, const Bytes& options = {}) {
  return rr(name("."), 41, payload, ttl, options);
}
inline Bytes option(uint16_t code, const Bytes& data) {
  return cat({u16(code), u16(static_cast<uint16_t>(data.size())), data});
}

inline Bytes readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A file of tests/dns/wire/testdata (tests run from the repository root).
inline Bytes testdata(std::string_view file) {
  const char* root = std::getenv("VG_SOURCE_DIR");
  std::filesystem::path dir = root ? std::filesystem::path(root) : std::filesystem::current_path();
  return readFile(dir / "tests/dns/wire/testdata" / file);
}

inline std::span<const uint8_t> span(const Bytes& b) { return {b.data(), b.size()}; }

}  // namespace veilgate::dns::wire::testing
