// The HTTPS relay: TLS passthrough routed by the ClientHello's server name.
//
// A client that our DNS server sent here opens its TLS connection to us. The
// relay reads the ClientHello (never decrypting anything), takes the host
// name from its server_name extension, asks the access-control chain, resolves
// the name through the upstream resolver, refuses destinations that are the
// service itself or local, dials the destination on the port the client
// arrived on, forwards the bytes already read, and copies both ways until
// both directions have ended. Nothing is ever sent to a refused client: its
// connection is simply closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "log/logger.h"
#include "net/ip.h"
#include "net/runtime.h"
#include "service/service.h"

namespace veilgate::https {

// The whole ClientHello phase of a connection, however many reads it takes.
inline constexpr std::chrono::seconds kHelloTimeout{10};
// Connecting to a destination directly (not through the SOCKS5 upstream).
inline constexpr std::chrono::seconds kDirectDialTimeout{10};

struct RelayOptions {
  std::chrono::steady_clock::duration helloTimeout = kHelloTimeout;
  // false copies through buffers instead of splice(2) (tests, measurements).
  bool splice = true;
};

// Runs one HTTPS listener: listens on bindAddress with one socket per loop,
// then accepts until the process ends, each connection on a strand of its own.
// Returns once the accept loop is started. When the address cannot be
// listened on, logs the error's text at fatal level, which ends the process.
// The service record must outlive the loops' work.
void RunHTTPS(const net::Loops& loops, const service::Service& service, std::string bindAddress,
              const log::Logger& logger);

// RunHTTPS without the fatal exit: the port listened on, or the listen error
// (not logged). The log lines of the listener and its connections carry
// service=https and listener=bindAddress.
Result<uint16_t> StartHTTPS(const net::Loops& loops, const service::Service& service, std::string bindAddress,
                            const log::Logger& logger, RelayOptions options = {});

// The pieces of a connection's handling that decide something on their own;
// exposed for tests.
namespace detail {

// One or more labels of letters (either case), digits and inner hyphens,
// each followed by a dot, then a last label of two or more lower-case letters.
bool isValidSNI(std::string_view name);

// True when the relay connects to `dst` itself: the configured dialer is the
// direct one, or the destination is a loopback address, which never goes
// through the SOCKS5 upstream.
bool dialsDirect(const service::Service& service, const net::IP& dst);

}  // namespace detail

}  // namespace veilgate::https
