// Reading the destination out of a TLS ClientHello without terminating TLS.
//
// The relay sees only the client's first bytes in clear. GetHostname walks
// them in place, over fixed offsets and length fields, to the server_name
// extension and copies out the host name exactly as the client sent it.
// helloBytesNeeded tells the relay, from the record and handshake headers
// alone, whether the first handshake message has arrived whole, so that a
// ClientHello spread over several TCP segments (post-quantum key shares make
// them 1.7 KB and more) is read completely before it is parsed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace veilgate::net {

// The host name from the server_name extension of the ClientHello that
// starts at data[0], letter case and any trailing dot kept. The bytes are
// parsed as one contiguous range from the first record header on; a
// ClientHello spread over several records is not reassembled. Allocates
// nothing but the returned name; never reads outside data.
Result<std::string> GetHostname(std::span<const uint8_t> data);

// The most bytes the relay waits for before giving up on a ClientHello: one
// full TLS record of plaintext, far above the 2 KB of today's largest hellos.
inline constexpr size_t kMaxHelloBytes = 16 * 1024;

enum class HelloState {
  Complete,  // the first handshake message lies whole within the data
  NeedMore,  // the headers read so far are sound; more bytes must follow
  NotTLS,    // not a handshake record carrying a ClientHello; never will be
  TooLarge,  // a record above 16 KiB, or a message that cannot end within the limit
};

struct ClientHelloProgress {
  HelloState state = HelloState::NeedMore;
  // Complete: the bytes from data[0] to the message's last byte, record
  // headers included. NeedMore: the least that total can still be (always
  // more than the data given). NotTLS, TooLarge: 0.
  size_t bytes = 0;
};

// Looks only at the 5-byte record headers (type 22, version 3.x, 2-byte
// length) and at the 4-byte handshake header inside them (type 1, 3-byte
// length), which may itself straddle records, and says whether the first
// handshake message is complete. Nothing is copied or reassembled.
ClientHelloProgress helloBytesNeeded(std::span<const uint8_t> data, size_t limit = kMaxHelloBytes);

// The three steps of GetHostname, each narrowing its input to a sub-range of
// it (no copy) or failing with its own message. Exposed for tests.
namespace detail {

// From the whole read to the extension block (its 2-byte length included),
// skipping the session ID, the cipher suites and the compression methods.
Result<std::span<const uint8_t>> getExtensionBlock(std::span<const uint8_t> data);
// From the extension block to the data of the first server_name extension.
Result<std::span<const uint8_t>> getSNBlock(std::span<const uint8_t> extensionBlock);
// From the server_name data (a ServerNameList) to the bytes of the host name.
Result<std::span<const uint8_t>> getSNIBlock(std::span<const uint8_t> snBlock);

}  // namespace detail

}  // namespace veilgate::net
