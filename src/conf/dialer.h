// The outbound side of the configuration: which dialer relays use (direct or
// an upstream SOCKS5 proxy) and which local address a direct dial leaves from.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "conf/config.h"
#include "log/logger.h"
#include "net/ip.h"

namespace veilgate::conf {

// Sets Config.Dialer from Config.UpstreamSOCKS5: empty gives the direct
// dialer; a socks5:// URL (scheme in any letter case) the SOCKS5 dialer with
// the URL's credentials. Any other scheme fails with "only SOCKS5 is
// supported"; a text that is not a URL fails with the parse error, which is
// also logged. On failure Config.Dialer is left as it was.
Status SetDialer(Config& config, const log::Logger& logger);

// A local address for one direct dial: a random one of Config.SourceAddr
// under the IP-version text (read by ParseIPVersion). "ipv4"/"ipv6" prefer
// their family and fall back to the other; the "only" settings never do.
// IPv6 addresses come without their zone. None when nothing fits, and then
// the system chooses.
std::optional<net::IP> pickSrcAddr(const Config& config, std::string_view ipVersionText);

}  // namespace veilgate::conf
