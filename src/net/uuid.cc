/*
 * Fills 16 bytes from OpenSSL's generator, sets the version and variant bits and prints the result
 * as hex.
 */
#include "net/uuid.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <cstdint>

namespace veilgate::net {

std::string RandomUUID() {
  uint8_t b[16];
  RAND_bytes(b, sizeof b);
  // Keeps the low four bits: 0xab becomes 0x4b.
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  b[8] = (b[8] & 0x3f) | 0x80;  // the RFC 4122 variant
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

}  // namespace veilgate::net
