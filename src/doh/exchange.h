// The upstream exchange: one DNS query sent to one of the configured
// upstream servers over UDP, TCP or DNS over TLS, with tries and a random
// choice of upstream per try. A coroutine header: it includes Asio.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "doh/config.h"
#include "doh/request.h"

namespace veilgate::doh {

// Responses read over UDP are cut at this size.
inline constexpr size_t kUDPReceiveSize = 4096;
// A connected UDP socket serves this many exchanges, one at a time, before
// it is closed: its source port changes that often.
inline constexpr uint32_t kUDPSocketUses = 100;
// Idle connected UDP sockets kept for the next exchanges.
inline constexpr size_t kUDPIdleSockets = 256;

class Exchanger {
 public:
  // Resolves LocalAddr (as a UDP and a TCP address) when it is set; that is
  // the only way this fails.
  static Result<std::shared_ptr<Exchanger>> Make(const Config& conf);

  // Sends r.request to a randomly chosen upstream, up to Tries times; on
  // success r.response holds the answer (whatever its response code).
  boost::asio::awaitable<Status> doDNSQuery(DNSRequest& r) const;

 private:
  using Bytes = std::vector<uint8_t>;
  // One entry of the upstream list, split once.
  struct Upstream {
    std::string entry;    // "udp:127.0.0.1:53", as configured
    std::string address;  // "127.0.0.1:53"
    std::string type;     // "udp", "tcp", "tcp-tls" or what else was written
    std::optional<boost::asio::ip::udp::endpoint> udpEndpoint;  // when the host is an IP literal
  };
  boost::asio::awaitable<Result<Bytes>> udp(const Upstream& u, const Bytes& query) const;
  boost::asio::awaitable<Result<Bytes>> tcp(const std::string& address, const Bytes& query, bool tls) const;

  std::vector<Upstream> upstream_;
  uint32_t tries_ = 1;
  std::chrono::seconds timeout_{10};
  std::optional<boost::asio::ip::udp::endpoint> localUDP_;
  std::optional<boost::asio::ip::tcp::endpoint> localTCP_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
};

}  // namespace veilgate::doh
