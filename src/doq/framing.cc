/*
 * Converts between the bytes of a DoQ stream and the DNS message inside, keeping no state between
 * calls. On the server, QueryBytes finds the message, PrepareQuery trims it in place to what
 * decodes, and FrameReply wraps the answer. The client also uses FrameReply, for the queries it
 * sends.
 */
#include "doq/framing.h"

#include <array>

#include "dns/wire/message.h"

namespace veilgate::doq {
namespace {

constexpr size_t kCountsOffset = 4;  // QDCOUNT, ANCOUNT, NSCOUNT, ARCOUNT follow the ID and flags

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

using Counts = std::array<uint16_t, 4>;

// Needs a full 12-byte header: the last count sits at bytes 10 and 11.
Counts readCounts(std::span<const uint8_t> m) {
  Counts c;
  for (size_t i = 0; i < 4; ++i) c[i] = get16(m.data() + kCountsOffset + 2 * i);
  return c;
}

void writeCounts(std::span<uint8_t> m, const Counts& c) {
  for (size_t i = 0; i < 4; ++i) put16(m.data() + kCountsOffset + 2 * i, c[i]);
}

// The first `k` entries of the message, spread over the sections in order.
Counts prefixCounts(const Counts& all, size_t k) {
  Counts c{};
  for (size_t i = 0; i < 4; ++i) {
    // For counts 1, 2, 0, 1 and k = 2 this gives 1, 1, 0, 0.
    c[i] = static_cast<uint16_t>(std::min<size_t>(all[i], k));
    k -= c[i];
  }
  return c;
}

std::optional<dns::wire::Message> parse(std::span<const uint8_t> m) {
  // Lowered counts leave the cut records behind the message, so trailing bytes must not fail the
  // parse.
  auto msg = dns::wire::Message::Parse(m, {.allowTrailingBytes = true});
  if (!msg) return std::nullopt;
  return *msg;
}

}  // namespace

Framing FramingFor(std::string_view alpn) { return alpn == "doq" ? Framing::LengthPrefixed : Framing::Raw; }

std::optional<std::span<uint8_t>> QueryBytes(std::span<uint8_t> stream, Framing framing) {
  if (framing == Framing::LengthPrefixed) {
    if (stream.size() < 2) return std::nullopt;
    const size_t declared = get16(stream.data());
    stream = stream.subspan(2);
    if (declared != stream.size()) return std::nullopt;
  }
  // Checked after the prefix is gone, so a length-prefixed stream needs at least 19 bytes.
  if (stream.size() < kMinQuery || stream.size() > kMaxMessage) return std::nullopt;
  return stream;
}

PreparedQuery PrepareQuery(std::span<uint8_t> message) {
  PreparedQuery out;
  put16(message.data(), 0);
  std::optional<dns::wire::Message> msg = parse(message);
  if (!msg) {
    // A prefix of a well-formed message is well-formed (names point only
    // backwards), so the longest one that decodes is found by halving.
    const Counts all = readCounts(message);
    // Throughout, `good` entries decode and `bad` entries don't. With counts 1, 3, 0, 1 and a
    // broken fourth entry, 2 and 3 pass, 4 fails, and the counts become 1, 2, 0, 0.
    size_t good = 0, bad = size_t{all[0]} + all[1] + all[2] + all[3];
    while (bad - good > 1) {
      const size_t mid = good + (bad - good) / 2;
      writeCounts(message, prefixCounts(all, mid));
      (parse(message) ? good : bad) = mid;
    }
    // The last probe may have left the counts of a failing prefix in the header.
    writeCounts(message, prefixCounts(all, good));
    msg = parse(message);
    if (!msg) {  // unreachable: a bare header always decodes
      out.size = dns::wire::kHeaderSize;
      return out;
    }
  }
  out.size = msg->Size();
  // Looks only at the part that was kept; an option in the cut tail goes unseen.
  if (auto edns = msg->Edns()) out.keepalive = edns->FindOption(kKeepaliveOption).has_value();
  return out;
}

std::vector<uint8_t> FrameReply(std::span<const uint8_t> message, Framing framing) {
  std::vector<uint8_t> out;
  out.reserve(message.size() + 2);
  if (framing == Framing::LengthPrefixed) {
    // High byte first: 300 bytes give 1 and 44.
    out.push_back(static_cast<uint8_t>(message.size() >> 8));
    out.push_back(static_cast<uint8_t>(message.size()));
  }
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

}  // namespace veilgate::doq
