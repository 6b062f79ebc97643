#include "guard/guards.h"

#include "dns/client.h"

namespace veilgate::guard {
namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool equalsConfigured(std::string_view text, const net::IP& ip) {
  if (text.empty()) return false;
  auto configured = net::IP::Parse(text);
  return configured && *configured == ip;
}

// The host of a Host value: without its port, an IPv6 literal without its
// brackets.
std::string_view hostOf(std::string_view destination, std::string& storage) {
  if (auto hp = net::SplitHostPort(destination)) {
    storage = std::move(hp->host);
    return storage;
  }
  if (destination.size() >= 2 && destination.front() == '[' && destination.back() == ']')
    return destination.substr(1, destination.size() - 2);
  return destination;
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

boost::asio::awaitable<SelfCheck> dstIsSelf(const service::Service& service, std::string_view destination) {
  const conf::Config& config = service.Config;
  std::string storage;
  const std::string_view host = hostOf(destination, storage);
  if (auto ip = net::IP::Parse(host)) co_return SelfCheck{*ip, isSelf(config, *ip)};
  if (equalsIgnoreCase(host, "localhost")) co_return SelfCheck{*net::IP::Parse("127.0.0.1"), true};
  if (service.DNSClient) {
    // The upstream's answer, not ours: a name our own DNS server would
    // point at the service is judged by where it really is.
    auto ip = co_await service.DNSClient->lookupDomain(host, config.PreferredVersion);
    if (ip) co_return SelfCheck{*ip, isSelf(config, *ip)};
  }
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
