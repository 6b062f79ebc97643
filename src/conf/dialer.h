// The outbound side of the configuration: which dialer relays use (direct or
// an upstream SOCKS5 proxy) and which local address a direct dial leaves from.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "conf/config.h"
#include "log/logger.h"
#include "net/ip.h"

namespace veilgate::net {
class Dialer;  // net/dialer.h includes Asio; only the files that dial include it
}

namespace veilgate::conf {

// The dialer relays use, from Config.UpstreamSOCKS5: empty gives the direct
// dialer; a socks5:// URL (scheme in any letter case) the SOCKS5 dialer with
// the URL's credentials. Any other scheme fails with "only SOCKS5 is
// supported"; a text that is not a URL fails with the parse error, which is
// also logged.
Result<std::shared_ptr<net::Dialer>> NewDialer(const Config& config, const log::Logger& logger);

// A local address for one direct dial: a random one of Config.SourceAddr
// under the IP-version text (read by ParseIPVersion). "ipv4"/"ipv6" prefer
// their family and fall back to the other; the "only" settings never do.
// IPv6 addresses come without their zone. None when nothing fits, and then
// the system chooses.
std::optional<net::IP> pickSrcAddr(const Config& config, std::string_view ipVersionText);

}  // namespace veilgate::conf
