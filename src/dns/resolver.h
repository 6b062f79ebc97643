// The upstream resolver: every real DNS answer the service needs comes from
// one upstream server, reached over one transport (UDP, TCP, TLS, HTTPS,
// QUIC). A Resolver sends one query message and returns the response
// message; DNSClient (client.h) builds on it.
//
// A coroutine header: it includes Asio's awaitable, so only files that query
// the upstream include it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/ip.h"

namespace veilgate::net {
class Dialer;
}

namespace veilgate::dns {

struct UDPRoute;

class Resolver {
 public:
  virtual ~Resolver() = default;

  // Sends `query` (a complete DNS message) and returns the upstream's
  // response, or an error for this query only. The transport may change the
  // query's ID on the wire (and must then put the caller's ID back into the
  // response); a response whose ID or question does not match the query is
  // never returned. Safe for any number of concurrent calls from any thread
  // of the event loop. `query` must stay valid until the call completes.
  virtual boost::asio::awaitable<Result<std::vector<uint8_t>>> Resolve(std::span<const uint8_t> query) = 0;

  // A short description for logs, such as "udp://8.8.8.8:53".
  virtual std::string String() const = 0;

  // Where a transport that sends each query as one plain datagram to a fixed
  // address sends it, for callers that query through UDPPool::Start without
  // a coroutine; nothing for every other transport.
  virtual const UDPRoute* DirectUDP() const { return nullptr; }
};

// What NewDNSClient hands a transport's constructor.
struct UpstreamOptions {
  // "host:port" for UDP, TCP and TLS; the whole URI for HTTPS.
  std::string endpoint;
  // TLS server name (and certificate name) for TLS and HTTPS: the URI's host.
  std::string tlsServerName;
  // Connect to this address (on the endpoint's port) instead of resolving the
  // endpoint's host; TLS still presents and checks tlsServerName.
  std::optional<net::IP> bootstrap;
  // Local address for connections made without a dialer.
  std::optional<net::IP> sourceAddr;
  // Every connection is opened through this dialer (direct or SOCKS5).
  std::shared_ptr<net::Dialer> dialer;
  bool skipVerify = false;
  // EDNS0 UDP payload size written into every query (0 leaves it as given).
  uint16_t ednsPayload = 0;
  // Per-query limit; zero means the transport's own default.
  std::chrono::nanoseconds timeout{0};
};

// The DNS-over-HTTPS transport (RFC 8484 POST, HTTP/2 when the server's ALPN
// offers h2, else HTTP/1.1 keep-alive).
Result<std::shared_ptr<Resolver>> NewHTTPSResolver(const UpstreamOptions& options);

}  // namespace veilgate::dns
