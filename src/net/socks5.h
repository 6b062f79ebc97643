// SOCKS5 client (RFC 1928) with user name and password authentication
// (RFC 1929), for Asio coroutines: the CONNECT exchange on a socket already
// connected to the proxy, and a UDP association for single datagram
// exchanges (RFC 1928 section 7).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/dialer.h"

namespace veilgate::net {

enum class Socks5Command : uint8_t { Connect = 1, UDPAssociate = 3 };

// The text for a reply code other than success ("connection refused",
// "unknown error 9").
std::string Socks5ReplyText(uint8_t code);

// The address the proxy reported in its reply (BND.ADDR, BND.PORT).
struct Socks5BoundAddr {
  std::string host;  // an address in text form, or a name
  uint16_t port = 0;
};

// Runs the method negotiation, the authentication when both user and password
// are non-empty, and one request for `hostPort` on `proxy`, all before
// `deadline`. On failure the socket is closed and the error text says what
// went wrong ("connection refused", "username/password authentication
// failed", "i/o timeout" with kind Timeout); the caller adds which proxy and
// destination it was.
boost::asio::awaitable<Result<Socks5BoundAddr>> Socks5Handshake(
    boost::asio::ip::tcp::socket& proxy, Socks5Command command, std::string_view hostPort,
    std::string_view user, std::string_view password, std::chrono::steady_clock::time_point deadline);

// One UDP association: the TCP control connection stays open for as long as
// the association lives, and every datagram goes to the proxy's relay address
// wrapped in the SOCKS5 UDP request header. Move-only; closing it (or
// destroying it) ends the association.
class Socks5UDPAssociation {
 public:
  // Connects to the proxy, negotiates and asks for the association, within
  // the config's handshake limit. Exchanges are then bounded by udpTimeout.
  static boost::asio::awaitable<Result<Socks5UDPAssociation>> Open(boost::asio::any_io_executor ex,
                                                                   const Socks5Config& config);

  Socks5UDPAssociation(Socks5UDPAssociation&&) = default;
  Socks5UDPAssociation& operator=(Socks5UDPAssociation&&) = default;

  // Sends `request` to hostPort through the relay and copies the payload of
  // the first datagram that comes back into `reply`, within the exchange
  // time-out. Datagrams from anyone but the relay, fragments and malformed
  // headers are skipped. Returns the payload length; a payload longer than
  // `reply` fails. Not for concurrent use: one exchange at a time.
  boost::asio::awaitable<Result<size_t>> Exchange(std::string_view hostPort, std::span<const uint8_t> request,
                                                  std::span<uint8_t> reply);

  const boost::asio::ip::udp::endpoint& RelayEndpoint() const { return relay_; }
  void Close();

 private:
  Socks5UDPAssociation(boost::asio::ip::tcp::socket control, boost::asio::ip::udp::socket udp,
                       boost::asio::ip::udp::endpoint relay, std::chrono::steady_clock::duration timeout);

  boost::asio::ip::tcp::socket control_;
  boost::asio::ip::udp::socket udp_;
  boost::asio::ip::udp::endpoint relay_;
  std::chrono::steady_clock::duration timeout_;
  std::vector<uint8_t> buffer_;  // header + payload, grown once to the largest exchange
};

}  // namespace veilgate::net
