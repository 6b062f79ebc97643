// Plain DNS over UDP to one upstream server. The query handling that the
// plain transports (UDP, TCP, TLS) share lives in dns/pool/prepared_query.h.
//
// A coroutine header (through resolver.h): only files that query the
// upstream include it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "dns/pool/prepared_query.h"
#include "dns/pool/udp_pool.h"
#include "dns/resolver.h"
#include "dns/wire/message.h"

namespace veilgate::dns {

// The UDP transport's own limit on one query when UpstreamOptions sets none.
inline constexpr std::chrono::seconds kDefaultUDPTimeout{10};

// One query over UDP from a fresh socket (a new random source port each
// time, bound to options.sourceAddr when there is no dialer), with a fresh
// random ID on the wire. Datagrams that do not answer the query (another ID,
// another question, not a response, not parsable) are ignored and waiting
// goes on until the time-out. A truncated response is asked again over TCP
// to the same endpoint. With a SOCKS5 dialer the datagram travels through a
// UDP association of the proxy (RFC 1928 section 7).
Result<std::shared_ptr<Resolver>> NewUDPResolver(const UpstreamOptions& options);

// Where a transport sends plain UDP queries, for callers that use Start.
struct UDPRoute {
  UDPPool* pool = nullptr;
  net::IP ip;
  uint16_t port = 0;
  std::chrono::steady_clock::duration timeout{};
  uint16_t ednsPayload = 0;          // what Build writes into the OPT record
  std::shared_ptr<Resolver> stream;  // for a truncated response: the same query over TCP
};

}  // namespace veilgate::dns
