/*
 * Builds, checks, writes and prints the Client Subnet option. Both ways of making one, from a
 * plain address and from option data, end with the same invariant: the prefixes fit the family and
 * the address bits past the source prefix are zero. FromAddress reaches it by clearing stray bits,
 * while Parse refuses them.
 */
#include "dns/wire/client_subnet.h"

#include <arpa/inet.h>

#include <cstring>

#include "dns/wire/bytes.h"

namespace veilgate::dns::wire {

namespace {

// Zero marks an unknown family, which Parse tests for.
size_t familyBits(uint16_t family) {
  switch (family) {
    case kFamilyIPv4:
      return 32;
    case kFamilyIPv6:
      return 128;
    default:
      return 0;
  }
}

const char* familyName(uint16_t family) { return family == kFamilyIPv4 ? "IPv4" : "IPv6"; }

std::unexpected<Error> malformed(std::string what) {
  return std::unexpected(Error("client subnet option: " + what, ErrorKind::Malformed));
}

// Clears every bit of addr from bit `prefix` on.
void maskFrom(std::array<uint8_t, 16>& addr, size_t prefix) {
  // With a prefix of 20, bytes 0 and 1 stay, byte 2 has 4 prefix bits and is masked with 0xF0, and
  // the bytes from 3 on become zero.
  for (size_t i = 0; i < addr.size(); ++i) {
    size_t bit = i * 8;
    if (bit >= prefix)
      addr[i] = 0;
    else if (prefix - bit < 8)
      addr[i] &= static_cast<uint8_t>(0xFF << (8 - (prefix - bit)));
  }
}

}  // namespace

Result<ClientSubnet> ClientSubnet::FromAddress(std::span<const uint8_t> addr, uint8_t sourcePrefix,
                                               uint8_t scopePrefix) {
  ClientSubnet cs;
  if (addr.size() == 4)
    cs.family = kFamilyIPv4;
  else if (addr.size() == 16)
    cs.family = kFamilyIPv6;
  else
    return malformed(fmt::format("address of {} bytes, want 4 or 16", addr.size()));
  size_t bits = familyBits(cs.family);
  if (sourcePrefix > bits)
    return malformed(
        fmt::format("source prefix {} over {} for {}", sourcePrefix, bits, familyName(cs.family)));
  if (scopePrefix > bits)
    return malformed(fmt::format("scope prefix {} over {} for {}", scopePrefix, bits, familyName(cs.family)));
  cs.sourcePrefix = sourcePrefix;
  cs.scopePrefix = scopePrefix;
  std::memcpy(cs.address.data(), addr.data(), addr.size());
  maskFrom(cs.address, sourcePrefix);
  return cs;
}

Result<ClientSubnet> ClientSubnet::Parse(std::span<const uint8_t> data) {
  if (data.size() < 4) return malformed(fmt::format("{} bytes, shorter than 4", data.size()));
  ClientSubnet cs;
  cs.family = detail::Get16(data.data());
  cs.sourcePrefix = data[2];
  cs.scopePrefix = data[3];
  size_t bits = familyBits(cs.family);
  // Tested ahead of the prefixes, or an unknown family would be reported as a prefix over 0.
  if (bits == 0) return malformed(fmt::format("unknown family {}", cs.family));
  if (cs.sourcePrefix > bits)
    return malformed(
        fmt::format("source prefix {} over {} for {}", cs.sourcePrefix, bits, familyName(cs.family)));
  if (cs.scopePrefix > bits)
    return malformed(
        fmt::format("scope prefix {} over {} for {}", cs.scopePrefix, bits, familyName(cs.family)));
  size_t addrSize = data.size() - 4;
  // A prefix of 20 needs (20 + 7) / 8 = 3 bytes, no more and no fewer. As the prefix is at most
  // 128 here, the copy below fits the 16-byte array.
  if (addrSize != cs.AddressSize())
    return malformed(fmt::format("address of {} bytes, source prefix {} needs {}", addrSize, cs.sourcePrefix,
                                 cs.AddressSize()));
  std::memcpy(cs.address.data(), data.data() + 4, addrSize);
  // Stray bits can only sit in the last, partly used byte: for prefix 20, a third byte of 0x1F
  // masks to 0x10, differs, and is refused.
  std::array<uint8_t, 16> masked = cs.address;
  maskFrom(masked, cs.sourcePrefix);
  if (masked != cs.address) return malformed("address bits set past the source prefix");
  return cs;
}

size_t ClientSubnet::Write(std::span<uint8_t> out) const {
  size_t n = WireSize();
  // The second test keeps the copy inside the array when sourcePrefix was set directly to a value
  // over 128.
  if (out.size() < n || AddressSize() > address.size()) return 0;
  detail::Put16(out.data(), family);
  out[2] = sourcePrefix;
  out[3] = scopePrefix;
  std::memcpy(out.data() + 4, address.data(), AddressSize());
  return n;
}

std::string ClientSubnet::ToString() const {
  char text[INET6_ADDRSTRLEN] = "?";
  // The array holds a full address, zero-filled, whatever the prefix; "?" stays if the conversion
  // fails.
  inet_ntop(family == kFamilyIPv4 ? AF_INET : AF_INET6, address.data(), text, sizeof text);
  return fmt::format("{}/{}/{}", text, sourcePrefix, scopePrefix);
}

}  // namespace veilgate::dns::wire
