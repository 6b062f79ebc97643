/*
 * Converts the 12-byte header between wire bytes and plain fields; only ReadHeader checks the
 * length, and decoding and encoding use matching bit positions.
 */
#include "dns/wire/header.h"

#include "dns/wire/bytes.h"
#include "dns/wire/constants.h"

namespace veilgate::dns::wire {

Result<Header> ReadHeader(std::span<const uint8_t> wire) {
  if (wire.size() < kHeaderSize)
    return std::unexpected(
        Error(fmt::format("dns message: {} bytes, shorter than the 12-byte header", wire.size()),
              ErrorKind::NeedMore));
  return DecodeHeader(wire.data());
}

Header DecodeHeader(const uint8_t* p) {
  Header h;
  h.id = detail::Get16(p);
  h.qr = p[2] & 0x80;
  // The mask drops the QR bit that the shift brings along: 0xA8 shifts to 0x15 and gives opcode 5.
  h.opcode = (p[2] >> 3) & 0x0F;
  h.aa = p[2] & 0x04;
  h.tc = p[2] & 0x02;
  h.rd = p[2] & 0x01;
  h.ra = p[3] & 0x80;
  h.z = p[3] & 0x40;
  h.ad = p[3] & 0x20;
  h.cd = p[3] & 0x10;
  h.rcode = p[3] & 0x0F;
  h.qdcount = detail::Get16(p + 4);
  h.ancount = detail::Get16(p + 6);
  h.nscount = detail::Get16(p + 8);
  h.arcount = detail::Get16(p + 10);
  return h;
}

void EncodeHeader(const Header& h, uint8_t* p) {
  detail::Put16(p, h.id);
  // The opcode, like the rcode below, is cut to 4 bits, so an oversized value loses its upper bits
  // instead of spilling into the neighbouring flags.
  p[2] = static_cast<uint8_t>((h.qr ? 0x80 : 0) | ((h.opcode & 0x0F) << 3) | (h.aa ? 0x04 : 0) |
                              (h.tc ? 0x02 : 0) | (h.rd ? 0x01 : 0));
  p[3] = static_cast<uint8_t>((h.ra ? 0x80 : 0) | (h.z ? 0x40 : 0) | (h.ad ? 0x20 : 0) | (h.cd ? 0x10 : 0) |
                              (h.rcode & 0x0F));
  detail::Put16(p + 4, h.qdcount);
  detail::Put16(p + 6, h.ancount);
  detail::Put16(p + 8, h.nscount);
  detail::Put16(p + 10, h.arcount);
}

}  // namespace veilgate::dns::wire
