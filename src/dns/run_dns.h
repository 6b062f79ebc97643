// The DNS front ends: plain DNS over UDP and TCP and DNS over TLS (RFC 7858),
// each enabled by a non-empty bind address in Config, all answering through
// one Handler (handler.h). RunDNS opens them at start-up; the Serve*
// functions open one listener each and report why they could not, so that
// callers other than RunDNS (tests) can see a bind failure without the
// process ending.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "log/logger.h"
#include "net/runtime.h"
#include "service/service.h"

namespace veilgate::dns {

class Handler;

// Opens the listeners whose bind address is set, one socket per loop, and
// returns without waiting for them; they serve until the process ends. A
// listener that cannot start ends the process with its fatal message. Every
// message goes through the DNS service logger (`logger` with service=dns).
void RunDNS(const net::Loops& loops, const service::Service& service, const log::Logger& logger);

struct UDPOptions {
  // Datagrams being handled at once (most wait for the upstream); beyond
  // this, new ones are dropped as the kernel would drop them.
  size_t maxInFlight = 10000;
};

struct StreamOptions {
  // A connection without a complete message (or a finished reply write)
  // for this long is closed, also one stuck in the middle of a message.
  std::chrono::milliseconds idleTimeout{30000};
  // The TLS handshake's budget, from the accept on.
  std::chrono::milliseconds handshakeTimeout{10000};
  // Connections open at once; beyond this, new ones are closed at accept.
  size_t maxConnections = 10000;
  // Messages of one connection being handled at once; beyond this the
  // connection is not read until one has been answered.
  size_t maxInFlightPerConnection = 64;
};

// A loaded certificate chain and key with the DNS-over-TLS settings:
// TLS 1.2 at least, ALPN "dot" accepted when offered, never required.
struct TLSServerConfig;

// Each opens one socket per loop on `bind` ("host:port"; an empty host is
// every address) and starts serving on them. Returns the bound address as
// host:port, with the port filled in when `bind` asked for port 0, or the
// error, such as "listen tcp 127.0.0.1:53: bind: address already in use".
Result<std::string> ServeUDP(const net::Loops& loops, std::shared_ptr<const Handler> handler,
                             std::string_view bind, const UDPOptions& options = {});
Result<std::string> ServeTCP(const net::Loops& loops, std::shared_ptr<const Handler> handler,
                             std::string_view bind, const StreamOptions& options = {});
Result<std::shared_ptr<TLSServerConfig>> LoadDoTConfig(const std::string& certFile,
                                                       const std::string& keyFile);
Result<std::string> ServeTLS(const net::Loops& loops, std::shared_ptr<const Handler> handler,
                             std::string_view bind, std::shared_ptr<TLSServerConfig> tls,
                             const StreamOptions& options = {});

}  // namespace veilgate::dns
