// Outbound TCP connections: straight from this host, or through an upstream
// SOCKS5 proxy. Relays hold a `Dialer` and do not care which kind it is,
// except the HTTPS relay, which dials loopback destinations directly even
// when a proxy is configured (it asks `Kind()`).
//
// A coroutine header: it includes Asio, so only files that dial include it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/ip.h"

namespace veilgate::net {

// A direct dial with no time limit from its caller still ends: without one,
// the kernel would keep retrying a silent destination for about two minutes.
inline constexpr std::chrono::seconds kDefaultConnectTimeout{30};
// Connecting to the proxy plus the whole SOCKS5 exchange must fit in this.
inline constexpr std::chrono::seconds kDefaultSocks5HandshakeTimeout{60};

struct DialOptions {
  // Local address to bind before connecting (port chosen by the system). Only
  // destinations of the same family are tried; none left fails the dial.
  std::optional<IP> localAddr;
  // The whole dial: name lookup and every connect attempt. Unset means the
  // dialer's own default.
  std::optional<std::chrono::steady_clock::duration> connectTimeout;
};

class Dialer {
 public:
  enum class Kind { Direct, Socks5 };

  virtual ~Dialer() = default;
  virtual Kind GetKind() const = 0;

  // Connects to "host:port" (IPv6 literals in brackets) and returns the
  // connected socket, or an error whose text says which step failed. Safe to
  // call from many coroutines at once. Never throws.
  virtual boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> Dial(boost::asio::any_io_executor ex,
                                                                            std::string_view hostPort,
                                                                            DialOptions opts = {}) = 0;
};

// An ordinary TCP connect from this host. Host names are resolved by the
// operating system's resolver; the addresses are tried in the order it gives
// them, each attempt getting an equal share of the time left.
class DirectDialer final : public Dialer {
 public:
  Kind GetKind() const override { return Kind::Direct; }
  boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> Dial(boost::asio::any_io_executor ex,
                                                                    std::string_view hostPort,
                                                                    DialOptions opts = {}) override;
};

struct Socks5Config {
  std::string server;    // the proxy's "host:port"
  std::string user;      // user name and password authentication is offered
  std::string password;  //   only when both are non-empty
  // Bounds connecting to the proxy and the SOCKS5 exchange, nothing after:
  // a relayed connection lives as long as its two ends keep it open.
  std::chrono::steady_clock::duration handshakeTimeout = kDefaultSocks5HandshakeTimeout;
  // Bounds one datagram exchange through a UDP association.
  std::chrono::steady_clock::duration udpTimeout = std::chrono::seconds(60);
};

// CONNECT through an upstream SOCKS5 proxy (RFC 1928, RFC 1929). An IP
// literal destination is sent as an address; a host name is sent as a name,
// so that the proxy resolves it. No local address is bound for the
// connection to the proxy (DialOptions::localAddr is ignored); a shorter
// DialOptions::connectTimeout shortens the handshake limit.
class Socks5Dialer final : public Dialer {
 public:
  explicit Socks5Dialer(Socks5Config config) : config_(std::move(config)) {}

  Kind GetKind() const override { return Kind::Socks5; }
  const Socks5Config& Config() const { return config_; }

  boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> Dial(boost::asio::any_io_executor ex,
                                                                    std::string_view hostPort,
                                                                    DialOptions opts = {}) override;

 private:
  Socks5Config config_;
};

// Conversions between the service's address values and Asio's.
boost::asio::ip::address ToAsioAddress(const IP& ip);
IP FromAsioAddress(const boost::asio::ip::address& addr);
// "address:port", the address in brackets for IPv6.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace veilgate::net
