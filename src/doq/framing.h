// How a DNS message sits on a DoQ stream, and the query checks the stream
// handler makes before forwarding. Pure functions over bytes, no I/O.
//
// RFC 9250 ("doq") puts a 2-byte length before the message; the drafts
// ("doq-i00" to "doq-i02", "dq") send the bare message. Which one applies
// follows from the ALPN protocol the connection agreed on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace veilgate::doq {

enum class Framing { Raw, LengthPrefixed };

// "doq" is length-prefixed; every draft identifier is raw.
Framing FramingFor(std::string_view alpn);

// A header and one question for the root name: anything shorter is no query.
inline constexpr size_t kMinQuery = 17;
inline constexpr size_t kMaxMessage = 65535;
// EDNS option code of edns-tcp-keepalive (RFC 7828).
inline constexpr uint16_t kKeepaliveOption = 11;

// The message inside a stream's bytes, or nothing when the stream is to be
// dropped without a reply: 16 bytes or fewer, longer than a DNS message can
// be, or (length-prefixed) a prefix that disagrees with what arrived.
std::optional<std::span<uint8_t>> QueryBytes(std::span<uint8_t> stream, Framing framing);

struct PreparedQuery {
  size_t size = 0;         // bytes to forward: what decoded
  bool keepalive = false;  // carries the edns-tcp-keepalive option
};

// Readies a query (at least kMinQuery bytes) for the upstream, in place:
// keeps the part that decodes (the header, then the questions and records
// in order up to the first that does not, with the header's counts cut to
// match), and sets the message ID to 0.
PreparedQuery PrepareQuery(std::span<uint8_t> message);

// The reply as it goes on the stream: `message` behind its 2-byte length
// when the framing asks for it.
std::vector<uint8_t> FrameReply(std::span<const uint8_t> message, Framing framing);

}  // namespace veilgate::doq
