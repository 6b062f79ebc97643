// The 12-byte DNS message header as plain fields.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace veilgate::dns::wire {

struct Header {
  uint16_t id = 0;
  bool qr = false;     // response
  uint8_t opcode = 0;  // 4 bits
  bool aa = false;     // authoritative answer
  bool tc = false;     // truncated
  bool rd = false;     // recursion desired
  bool ra = false;     // recursion available
  bool z = false;      // the reserved bit, carried as it came
  bool ad = false;     // authentic data
  bool cd = false;     // checking disabled
  uint8_t rcode = 0;   // low 4 bits; EDNS adds 8 more (Message::FullRcode)
  uint16_t qdcount = 0;
  uint16_t ancount = 0;
  uint16_t nscount = 0;
  uint16_t arcount = 0;

  friend bool operator==(const Header&, const Header&) = default;
};

// Reads the header from the first 12 bytes; fails with NeedMore when fewer
// bytes are given. Useful on its own to answer FORMERR to a message that the
// full reader refuses.
Result<Header> ReadHeader(std::span<const uint8_t> wire);

// Decodes 12 bytes at p (the caller checked the length).
Header DecodeHeader(const uint8_t* p);
// Encodes into 12 bytes at p.
void EncodeHeader(const Header& h, uint8_t* p);

}  // namespace veilgate::dns::wire
