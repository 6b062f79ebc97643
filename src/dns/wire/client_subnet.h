// The EDNS Client Subnet option (RFC 7871): family, source and scope prefix
// lengths, and the address cut to the source prefix.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "dns/wire/constants.h"

namespace veilgate::dns::wire {

struct ClientSubnet {
  uint16_t family = kFamilyIPv4;  // kFamilyIPv4 or kFamilyIPv6
  uint8_t sourcePrefix = 0;
  uint8_t scopePrefix = 0;
  // The first 4 (IPv4) or 16 (IPv6) bytes; bits past sourcePrefix are zero.
  std::array<uint8_t, 16> address{};

  // From a whole address of 4 or 16 bytes (the family follows the size);
  // the bits past `sourcePrefix` are cleared, as the option must carry.
  static Result<ClientSubnet> FromAddress(std::span<const uint8_t> addr, uint8_t sourcePrefix,
                                          uint8_t scopePrefix = 0);

  // Parses the option data (what follows the option code and length).
  // Refuses what RFC 7871 section 6 calls for FORMERR on: an unknown family,
  // prefixes longer than the family's address, an address field not exactly
  // as long as the source prefix needs, bits set past the source prefix.
  static Result<ClientSubnet> Parse(std::span<const uint8_t> data);

  size_t AddressSize() const { return (size_t{sourcePrefix} + 7) / 8; }
  size_t WireSize() const { return 4 + AddressSize(); }
  // Writes the option data; returns the bytes written, 0 if `out` is too short.
  size_t Write(std::span<uint8_t> out) const;

  // "192.0.2.0/24/0" or "2001:db8::/56/48": address/source/scope.
  std::string ToString() const;

  friend bool operator==(const ClientSubnet&, const ClientSubnet&) = default;
};

}  // namespace veilgate::dns::wire
