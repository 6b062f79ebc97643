#include "net/client_hello.h"

#include <utility>

namespace veilgate::net {

namespace {

using Bytes = std::span<const uint8_t>;

constexpr uint8_t kHandshakeRecord = 22;
constexpr uint8_t kClientHello = 1;
constexpr size_t kRecordHeader = 5;
constexpr size_t kHandshakeHeader = 4;
// TLS never sends a plaintext record longer than 2^14 bytes.
constexpr size_t kMaxRecordLength = 16384;

// Callers check the bound first: every read below is covered by a length test.
size_t be16(Bytes b, size_t at) { return size_t{b[at]} << 8 | b[at + 1]; }

}  // namespace

namespace detail {

// Fixed offsets from the first byte: record header (5), handshake header
// (4), client version and random (34), then the session ID length at 43.
// Every bound is strict, so each check also covers the next field's first byte.
Result<Bytes> getExtensionBlock(Bytes data) {
  const size_t n = data.size();
  if (n <= 44) return Fail("not enough bits to be a Client Hello");
  const size_t sessionID = data[43];
  if (n <= 46 + sessionID) return Fail("not enough bytes for the SessionID");
  const size_t ciphers = be16(data, 44 + sessionID);
  if (n <= 47 + sessionID + ciphers) return Fail("not enough bytes for the cipher list");
  const size_t compression = data[46 + sessionID + ciphers];
  const size_t start = 47 + sessionID + ciphers + compression;
  if (n <= start) return Fail("not enough bytes for the compression length");
  return data.subspan(start);
}

Result<Bytes> getSNBlock(Bytes block) {
  const size_t b = block.size();
  if (b < 2) return Fail("not enough bytes to be an SN block");
  const size_t x = be16(block, 0);
  if (b < x + 2) return Fail("extension looks bonkers");
  // p counts from the first extension, two bytes into the block. A header
  // that ends exactly at the end of the X bytes is not examined, and the
  // lengths of skipped extensions are not checked: one that runs past X
  // simply ends the walk.
  for (size_t p = 0; p + 4 < x;) {
    const size_t length = be16(block, 2 + p + 2);
    if (block[2 + p] == 0 && block[2 + p + 1] == 0) {
      const size_t start = 2 + p + 4;
      // The declared length is the client's word; the end of the read is ours.
      if (length > b - start) {
        return Failf("server_name extension length {} runs past the end of the data read ({} bytes left)",
                     length, b - start);
      }
      return block.subspan(start, length);
    }
    p += 4 + length;
  }
  return Fail("finished parsing the extension block without finding an SN block");
}

Result<Bytes> getSNIBlock(Bytes sn) {
  const size_t d = sn.size();
  size_t q = 0;
  while (d > q + 2) {
    const size_t listLength = be16(sn, q);
    if (d < q + 2 + listLength) break;
    // A first entry that is not a host_name moves past the whole list, so
    // only the first entry of a well-formed list is ever looked at.
    if (sn[q + 2] != 0) {
      q += 2 + listLength;
      continue;
    }
    if (d - q - 3 < 2) return Fail("SNI block too short");
    const size_t nameLength = be16(sn, q + 3);
    if (d - q - 3 < nameLength + 2) {
      return Failf("SNI length {} exceeds available data {}", nameLength, d - q - 5);
    }
    return sn.subspan(q + 5, nameLength);
  }
  return Fail("finished parsing the SN block without finding an SNI");
}

}  // namespace detail

Result<std::string> GetHostname(Bytes data) {
  if (data.empty() || data[0] != kHandshakeRecord) return Fail("doesn't look like a TLS Client Hello");
  auto extensions = detail::getExtensionBlock(data);
  if (!extensions) return std::unexpected(std::move(extensions.error()));
  auto sn = detail::getSNBlock(*extensions);
  if (!sn) return std::unexpected(std::move(sn.error()));
  auto name = detail::getSNIBlock(*sn);
  if (!name) return std::unexpected(std::move(name.error()));
  return std::string(reinterpret_cast<const char*>(name->data()), name->size());
}

ClientHelloProgress helloBytesNeeded(Bytes data, size_t limit) {
  const size_t n = data.size();
  // Whatever is still unknown, the message cannot end before `least`.
  auto needMore = [limit](size_t least) {
    return least > limit ? ClientHelloProgress{HelloState::TooLarge, 0}
                         : ClientHelloProgress{HelloState::NeedMore, least};
  };
  // The least end of a message with `left` bytes still to come from position
  // p of a record ending at `end`: what does not fit needs one more header.
  auto leastEnd = [](size_t p, size_t end, size_t left) {
    return p + left <= end ? p + left : end + kRecordHeader + (left - (end - p));
  };

  size_t headerSeen = 0;           // bytes of the handshake header met so far
  size_t left = kHandshakeHeader;  // message bytes still to be located
  size_t bodyLength = 0;
  for (size_t record = 0;;) {
    if (record < n && data[record] != kHandshakeRecord) return {HelloState::NotTLS, 0};
    if (record + 1 < n && data[record + 1] != 3) return {HelloState::NotTLS, 0};
    if (record + kRecordHeader > n) return needMore(record + kRecordHeader + left);
    const size_t length = be16(data, record + 3);
    if (length == 0) return {HelloState::NotTLS, 0};  // empty handshake records are forbidden
    if (length > kMaxRecordLength) return {HelloState::TooLarge, 0};

    size_t p = record + kRecordHeader;
    const size_t end = p + length;
    // The handshake header may straddle records; gather it byte by byte.
    for (; headerSeen < kHandshakeHeader && p < end; ++p, ++headerSeen, --left) {
      if (p >= n) return needMore(leastEnd(p, end, left));
      if (headerSeen == 0) {
        if (data[p] != kClientHello) return {HelloState::NotTLS, 0};
      } else {
        bodyLength = bodyLength << 8 | data[p];
      }
      if (headerSeen + 1 == kHandshakeHeader) left += bodyLength;
    }
    if (headerSeen == kHandshakeHeader && p + left <= end) {
      const size_t messageEnd = p + left;
      if (messageEnd > limit) return {HelloState::TooLarge, 0};
      if (messageEnd > n) return needMore(messageEnd);
      return {HelloState::Complete, messageEnd};
    }
    // The rest of this record belongs to the message; it goes on in the next.
    left -= end - p;
    record = end;
    if (record + kRecordHeader + left > limit) return {HelloState::TooLarge, 0};
  }
}

}  // namespace veilgate::net
