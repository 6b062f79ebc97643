// A minimal protocol-buffer reader for checking encoded profiles: each
// message becomes its fields in order, varints as numbers and
// length-delimited fields as bytes.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veilgate::diag::testing {

struct Field {
  uint32_t number;
  uint64_t varint = 0;
  std::string bytes;
};

inline std::optional<uint64_t> readVarint(std::string_view& in) {
  uint64_t v = 0;
  for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
    uint8_t b = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    v |= uint64_t{b & 0x7fu} << shift;
    if ((b & 0x80) == 0) return v;
  }
  return std::nullopt;
}

// nullopt when the bytes are not a well-formed message.
inline std::optional<std::vector<Field>> readMessage(std::string_view in) {
  std::vector<Field> out;
  while (!in.empty()) {
    auto tag = readVarint(in);
    if (!tag) return std::nullopt;
    Field f{static_cast<uint32_t>(*tag >> 3)};
    if ((*tag & 7) == 0) {
      auto v = readVarint(in);
      if (!v) return std::nullopt;
      f.varint = *v;
    } else if ((*tag & 7) == 2) {
      auto n = readVarint(in);
      if (!n || *n > in.size()) return std::nullopt;
      f.bytes = std::string(in.substr(0, *n));
      in.remove_prefix(*n);
    } else {
      return std::nullopt;
    }
    out.push_back(std::move(f));
  }
  return out;
}

inline std::vector<uint64_t> readPacked(std::string_view in) {
  std::vector<uint64_t> out;
  while (!in.empty())
    if (auto v = readVarint(in))
      out.push_back(*v);
    else
      break;
  return out;
}

inline std::optional<std::string> gunzip(std::string_view in) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  char chunk[4096];
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// The decoded top level of a profile with its string table resolved.
struct DecodedProfile {
  std::vector<std::string> strings;
  std::vector<Field> fields;

  std::vector<std::string> Messages(uint32_t number) const {
    std::vector<std::string> out;
    for (const Field& f : fields)
      if (f.number == number) out.push_back(f.bytes);
    return out;
  }
};

inline std::optional<DecodedProfile> decodeProfile(std::string_view gz) {
  auto raw = gunzip(gz);
  if (!raw) return std::nullopt;
  auto fields = readMessage(*raw);
  if (!fields) return std::nullopt;
  DecodedProfile p;
  p.fields = std::move(*fields);
  for (const Field& f : p.fields)
    if (f.number == 6) p.strings.push_back(f.bytes);
  return p;
}

}  // namespace veilgate::diag::testing
