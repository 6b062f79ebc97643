// The upstream exchange: one DNS query sent to one of the configured
// upstream servers over UDP, TCP or DNS over TLS, with tries and a random
// choice of upstream per try. UDP exchanges of one event loop share a few
// connected sockets (dns/pool): many queries in flight on each, told apart
// by a random wire ID and the question. A coroutine header: it includes Asio.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "dns/pool/udp_pool.h"
#include "doh/config.h"
#include "doh/request.h"
#include "net/ip.h"

namespace veilgate::doh {

class Exchanger {
 public:
  // Resolves LocalAddr (as a UDP and a TCP address) when it is set; that is
  // the only way this fails.
  static Result<std::shared_ptr<Exchanger>> Make(const Config& conf);

  // Sends r.request to a randomly chosen upstream, up to Tries times; on
  // success r.response holds the answer (whatever its response code).
  boost::asio::awaitable<Status> doDNSQuery(DNSRequest& r) const;

  // What the UDP sockets did so far (tests, diagnostics).
  dns::UDPPoolStats UDPStats() const { return udpPool_->Stats(); }

 private:
  using Bytes = std::vector<uint8_t>;
  // One entry of the upstream list, split once.
  struct Upstream {
    std::string entry;          // "udp:127.0.0.1:53", as configured
    std::string address;        // "127.0.0.1:53"
    std::string type;           // "udp", "tcp", "tcp-tls" or what else was written
    std::optional<net::IP> ip;  // when the host is an IP literal
    uint16_t port = 0;
  };
  boost::asio::awaitable<Result<Bytes>> udp(const Upstream& u, const Bytes& query) const;
  boost::asio::awaitable<Result<Bytes>> tcp(const std::string& address, const Bytes& query, bool tls) const;

  std::vector<Upstream> upstream_;
  uint32_t tries_ = 1;
  std::chrono::seconds timeout_{10};
  std::optional<boost::asio::ip::tcp::endpoint> localTCP_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  // Shared by every loop (one set of sockets per loop inside); the pool is
  // safe to call from the loops at once, so const exchanges may use it.
  std::unique_ptr<dns::UDPPool> udpPool_;
};

}  // namespace veilgate::doh
