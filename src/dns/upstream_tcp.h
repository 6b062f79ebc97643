// DNS over TCP (RFC 7766) and DNS over TLS (RFC 7858) to one upstream server.
//
// Both keep one connection open and pipeline every query on it: each query
// gets an ID unique on that connection, goes out behind its 2-byte length,
// and is matched to its response by that ID, in whatever order responses
// come. A connection is opened on demand through the dialer (or directly
// from options.sourceAddr when there is none), closed after a while without
// queries, and reopened when the server closes it; a query that was in
// flight on a connection that closed is sent once more on a new one.
//
// A coroutine header (through resolver.h): only files that query the
// upstream include it.
#pragma once

#include <chrono>
#include <memory>

#include "base/error.h"
#include "dns/resolver.h"

namespace veilgate::dns {

// Per-query limit of the stream transports when UpstreamOptions sets none:
// it covers waiting for the connection (connect and TLS handshake) too.
inline constexpr std::chrono::seconds kDefaultStreamTimeout{10};
// A connection with no query in flight for this long is closed.
inline constexpr std::chrono::seconds kStreamIdleTimeout{30};

// options.endpoint is "host:port"; the host may be a name, which the dialer
// resolves (or the proxy, through SOCKS5).
Result<std::shared_ptr<Resolver>> NewTCPResolver(const UpstreamOptions& options);

// As TCP, inside TLS 1.2 or later. The server certificate is checked against
// the system trust store (which honours SSL_CERT_FILE and SSL_CERT_DIR) and
// options.tlsServerName, a host name or an IP address, which is also sent as
// SNI when it is a name. options.skipVerify turns the check off. With
// options.bootstrap the connection goes to that address on the endpoint's
// port. An endpoint without a port is refused.
Result<std::shared_ptr<Resolver>> NewTLSResolver(const UpstreamOptions& options);

}  // namespace veilgate::dns
