// DNS over QUIC (RFC 9250) to one upstream server: ALPN "doq", each message
// behind its 2-byte length, ID 0 on the wire, one connection shared by every
// concurrent query (a stream each) and made again after an idle close or a
// loss. Always direct (no dialer), from options.sourceAddr when given.
//
// A coroutine header (through resolver.h): only files that query the
// upstream include it.
#pragma once

#include <memory>

#include "base/error.h"
#include "dns/resolver.h"

namespace veilgate::dns {

// The per-query limit when UpstreamOptions sets none; it covers connecting.
inline constexpr std::chrono::seconds kDefaultQUICTimeout{5};

Result<std::shared_ptr<Resolver>> NewQUICResolver(const UpstreamOptions& options);

}  // namespace veilgate::dns
