/*
 * Reduces a destination to one address and tests it against the host's own. literalIsSelf settles
 * what the text alone can; dstIsSelf tries it first and asks the resolver only when it yields
 * nothing. Addresses parsed or looked up are judged by isSelf, and no verdict is kept between
 * calls.
 */
#include "guard/guards.h"

#include "base/ascii.h"
#include "dns/client.h"

namespace veilgate::guard {
namespace {

bool equalsConfigured(std::string_view text, const net::IP& ip) {
  // An unset or unparsable setting matches no address.
  if (text.empty()) return false;
  auto configured = net::IP::Parse(text);
  return configured && *configured == ip;
}

}  // namespace

bool isSelf(const conf::Config& config, const net::IP& ip) {
  if (ip.IsLoopback() || ip.IsPrivate()) return true;
  if (ip.Is4() && ip.IsUnspecified()) return true;
  if (equalsConfigured(config.PublicIPv4, ip)) return true;
  if (equalsConfigured(config.PublicIPv6, ip)) return true;
  for (const net::IP& own : config.SourceAddr)
    if (own == ip) return true;
  return false;
}

std::optional<SelfCheck> literalIsSelf(const conf::Config& config, std::string_view destination) {
  std::string storage;
  const std::string_view host = net::HostOf(destination, storage);
  // A returned value means decided, not self: a foreign literal ends here with self false, without
  // a lookup.
  if (auto ip = net::IP::Parse(host)) return SelfCheck{*ip, isSelf(config, *ip)};
  if (EqualsIgnoreCase(host, "localhost")) return SelfCheck{*net::IP::Parse("127.0.0.1"), true};
  return std::nullopt;
}

boost::asio::awaitable<SelfCheck> dstIsSelf(const service::Service& service, std::string_view destination) {
  const conf::Config& config = service.Config;
  if (auto literal = literalIsSelf(config, destination)) co_return *literal;
  // `host` may view `storage`, so both must outlive the lookup.
  std::string storage;
  const std::string_view host = net::HostOf(destination, storage);
  if (service.DNSClient) {
    // The upstream's answer, not ours: a name our own DNS server would
    // point at the service is judged by where it really is.
    auto ip = co_await service.DNSClient->lookupDomain(host, config.PreferredVersion);
    if (ip) co_return SelfCheck{*ip, isSelf(config, *ip)};
  }
  // With no address, the HTTP relay answers 502 unless a SOCKS5 proxy resolves the name.
  co_return SelfCheck{};
}

bool isManagementPort(const conf::Config& config, std::string_view port) {
  for (const std::string* bind : {&config.BindPprof, &config.BindPrometheus}) {
    if (bind->empty()) continue;
    auto hp = net::SplitHostPort(*bind);
    if (hp && hp->port == port) return true;
  }
  return false;
}

}  // namespace veilgate::guard
