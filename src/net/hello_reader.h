// Reading a TLS ClientHello off an accepted connection without terminating
// TLS, as the HTTPS relay and the SNI forwarder both do before choosing where
// the connection goes: the bytes are read whole (any number of records and
// TCP segments) into a caller's buffer, so that they can be forwarded
// untouched, and the server name is taken from them.
//
// A coroutine header: it includes Asio, so only the relays and their tests
// include it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <span>
#include <string>

#include "base/error.h"
#include "net/client_hello.h"

namespace veilgate::net {

struct Hello {
  size_t n = 0;  // bytes read, all of which are to be forwarded
  ClientHelloProgress progress;
};

// Reads until the first handshake message has arrived whole, until the
// bytes can never become a ClientHello, or until buf is full (at most
// kMaxHelloBytes are waited for). One deadline bounds the whole read. Fails
// with "EOF" when the client closes first, with an ErrorKind::Timeout error
// "read <conn>: i/o timeout" at the deadline.
boost::asio::awaitable<Result<Hello>> ReadClientHello(boost::asio::ip::tcp::socket& client,
                                                      std::span<uint8_t> buf,
                                                      std::chrono::steady_clock::time_point deadline);

// The host name of the ClientHello read, letter case and trailing dot kept.
// A message spread over several records is parsed from a contiguous copy;
// anything that is not a complete hello is parsed as read, so the parser
// says what is wrong with it.
Result<std::string> ExtractHostname(std::span<const uint8_t> read, const ClientHelloProgress& progress);

// "tcp 127.0.0.1:443->127.0.0.1:50312", as socket errors name their connection.
std::string ConnText(const boost::asio::ip::tcp::socket& s);

namespace detail {

// The ClientHello parser reads one contiguous record. `hello` holds the
// records that carry the first handshake message, up to its last byte; when
// that message spans several records, writes the first record header and
// the handshake bytes of them all into `scratch` (the header's length set to
// their sum) and returns that view. A single record is returned as it is.
// `scratch` must hold at least hello.size() bytes.
std::span<const uint8_t> contiguousHello(std::span<const uint8_t> hello, std::span<uint8_t> scratch);

}  // namespace detail

}  // namespace veilgate::net
