#include "dns/client.h"

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/quote.h"
#include "conf/dialer.h"
#include "dns/upstream_quic.h"
#include "dns/upstream_tcp.h"
#include "dns/upstream_udp.h"
#include "dns/wire/constants.h"
#include "dns/wire/text.h"
#include "dns/wire/writer.h"
#include "net/dialer.h"

namespace veilgate::dns {
namespace {

namespace asio = boost::asio;

// Each UDP exchange relayed through a SOCKS5 proxy's association.
constexpr std::chrono::seconds kSocksUDPTimeout{5};
// The query DNSClient builds: header, the longest name, type and class, and
// an OPT record without options.
// The relays' and guards' address lookups (one per relayed TLS connection,
// one per relayed HTTP request) are answered from the upstream's positive
// answers while their TTL lasts. Clients' own questions never come here.
// Bounded: a few hundred names per shard, expired ones dropped first.
class LookupCache {
 public:
  using Clock = std::chrono::steady_clock;

  static LookupCache& Instance() {
    static LookupCache* cache = new LookupCache;  // never destroyed: lookups may run during exit
    return *cache;
  }

  struct Hit {
    net::IP ip;
    Clock::time_point expires;
  };

  std::optional<Hit> Get(const Resolver* r, bool v6, std::string_view fqdn) {
    const std::string k = key(r, v6, fqdn);
    Shard& sh = shard(k);
    std::lock_guard lock(sh.mu);
    auto it = sh.map.find(k);
    if (it == sh.map.end()) return std::nullopt;
    if (it->second.expires <= Clock::now()) {
      sh.map.erase(it);
      return std::nullopt;
    }
    return it->second;
  }

  void Put(const Resolver* r, bool v6, std::string_view fqdn, const net::IP& ip, Clock::time_point expires) {
    if (expires <= Clock::now()) return;
    const std::string k = key(r, v6, fqdn);
    Shard& sh = shard(k);
    std::lock_guard lock(sh.mu);
    if (sh.map.size() >= kPerShard && !sh.map.contains(k)) {
      const auto now = Clock::now();
      std::erase_if(sh.map, [&](const auto& e) { return e.second.expires <= now; });
      if (sh.map.size() >= kPerShard) sh.map.erase(sh.map.begin());
    }
    sh.map.insert_or_assign(k, Hit{ip, expires});
  }

 private:
  static constexpr size_t kShards = 16;
  static constexpr size_t kPerShard = 256;
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, Hit> map;
  };

  // The resolver (its address and its upstream), the family and the name
  // without regard to letter case.
  static std::string key(const Resolver* r, bool v6, std::string_view fqdn) {
    const std::string upstream = r ? r->String() : std::string();
    std::string k(fqdn.size() + 1 + sizeof r, '\0');
    for (size_t i = 0; i < fqdn.size(); ++i) {
      const char c = fqdn[i];
      k[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    k[fqdn.size()] = v6 ? '6' : '4';
    std::memcpy(k.data() + fqdn.size() + 1, &r, sizeof r);
    k += upstream;
    return k;
  }
  Shard& shard(const std::string& k) { return shards_[std::hash<std::string>{}(k) % kShards]; }

  std::array<Shard, kShards> shards_;
};

constexpr size_t kQueryRoom = wire::kHeaderSize + wire::kMaxNameSize + 4 + 11;

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Any URI reference parses, so a text without a scheme fails below as an
// unsupported (empty) scheme instead of as a grammar error.
Result<boost::urls::url_view> parseURI(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return Failf("parse {}: {}", Quote(text), parsed.error().message());
  // The grammar wants a path after an authority to start with "/"; the
  // parser lets "udp://8.8.8.8:x" through as port "" and path "x".
  if (parsed->has_authority() && !parsed->encoded_path().empty() && !parsed->encoded_path().starts_with('/'))
    return Failf("parse {}: invalid port or text after host", Quote(text));
  return *parsed;
}

// The host part split into host and port, the port 53 when it has none.
std::string plainEndpoint(std::string_view hostPart) {
  if (auto hp = net::SplitHostPort(hostPart)) return net::JoinHostPort(hp->host, hp->port);
  std::string_view host = hostPart;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return net::JoinHostPort(host, "53");
}

}  // namespace

std::optional<BootstrapAddrs> LookupBootstrap(std::string_view hostPart) {
  struct Entry {
    std::string_view key;
    BootstrapAddrs addrs;
  };
  static const std::array<Entry, 3> table{{
      {"dns.quad9.net", {*net::IP::Parse("9.9.9.9"), *net::IP::Parse("2620:fe::9")}},
      {"one.one.one.one", {*net::IP::Parse("1.1.1.1"), *net::IP::Parse("2606:4700:4700::1111")}},
      {"dns.google", {*net::IP::Parse("8.8.8.8"), *net::IP::Parse("2001:4860:4860::8888")}},
  }};
  for (const Entry& e : table)
    if (e.key == hostPart) return e.addrs;
  return std::nullopt;
}

Result<Answer> Answer::FromResponse(std::vector<uint8_t> response) {
  Answer a;
  a.bytes_ = std::move(response);
  auto msg = wire::Message::Parse(a.bytes_, {.allowTrailingBytes = true});
  if (!msg) return Wrap("invalid upstream response", std::move(msg.error()));
  a.msg_ = *msg;
  return a;
}

wire::RecordRange Answer::Records() const {
  if (!msg_) return wire::RecordRange{wire::RecordIterator(), 0};
  return msg_->Answers();
}

std::optional<wire::RecordView> Answer::First() const {
  if (empty()) return std::nullopt;
  return *Records().begin();
}

std::vector<wire::Record> Answer::Owned() const {
  std::vector<wire::Record> out;
  out.reserve(size());
  for (const wire::RecordView& rr : Records()) out.push_back(wire::Record::From(rr));
  return out;
}

asio::awaitable<Result<Answer>> DNSClient::PerformExternalAQuery(std::string_view name, uint16_t type) const {
  if (!Resolver) co_return Fail("dns client is not initialized");
  // The query builder takes "shop.example" as "shop.example."; only the
  // empty name needs spelling out as the root.
  std::array<uint8_t, kQueryRoom> query;
  auto size = wire::BuildQuery(query, {.id = RandomQueryID(),
                                       .name = name.empty() ? std::string_view(".") : name,
                                       .type = type,
                                       .klass = wire::kClassIN,
                                       .rd = true,
                                       .ednsPayload = kQueryEdnsPayload,
                                       .dnssecOk = true});
  if (!size) co_return std::unexpected(std::move(size.error()));
  auto response = co_await Resolver->Resolve(std::span<const uint8_t>(query.data(), *size));
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return Answer::FromResponse(std::move(*response));
}

asio::awaitable<Result<net::IP>> DNSClient::lookupDomain(std::string_view name,
                                                         std::string_view preference) const {
  switch (conf::ParseIPVersion(preference)) {
    case conf::IPVersion::IPv4Only:
      co_return co_await lookupDomain4WithDepth(name, 0);
    case conf::IPVersion::IPv6Only:
      co_return co_await lookupDomain6WithDepth(name, 0);
    case conf::IPVersion::IPv6: {
      auto ip = co_await lookupDomain6WithDepth(name, 0);
      if (ip) co_return ip;
      co_return co_await lookupDomain4WithDepth(name, 0);
    }
    case conf::IPVersion::Any:
    case conf::IPVersion::IPv4:
    default: {
      auto ip = co_await lookupDomain4WithDepth(name, 0);
      if (ip) co_return ip;
      co_return co_await lookupDomain6WithDepth(name, 0);
    }
  }
}

asio::awaitable<Result<net::IP>> DNSClient::lookupDomain4WithDepth(std::string_view name, int depth) const {
  co_return co_await lookupWithDepth(name, depth, false);
}

asio::awaitable<Result<net::IP>> DNSClient::lookupDomain6WithDepth(std::string_view name, int depth) const {
  co_return co_await lookupWithDepth(name, depth, true);
}

asio::awaitable<Result<net::IP>> DNSClient::lookupWithDepth(std::string_view name, int depth, bool v6) const {
  if (depth > kMaxCNAMEDepth) co_return Failf("CNAME recursion limit exceeded for {}", name);
  std::string fqdn(name);
  if (fqdn.empty() || fqdn.back() != '.') fqdn.push_back('.');
  const uint16_t want = v6 ? wire::kTypeAAAA : wire::kTypeA;
  LookupCache& cache = LookupCache::Instance();
  // Only a whole lookup starts from the cache, so that a long CNAME chain
  // fails at its limit the same way whether or not parts of it were cached.
  if (depth == 0)
    if (auto hit = cache.Get(Resolver.get(), v6, fqdn)) co_return hit->ip;

  auto answer = co_await PerformExternalAQuery(fqdn, want);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Only the first record counts: a CNAME there costs a query for its
  // target even when the target's records follow it.
  auto first = answer->First();
  if (!first) co_return Failf("empty DNS response for {}", fqdn);
  const auto expires = LookupCache::Clock::now() + std::chrono::seconds(first->Ttl());
  if (first->Type() == wire::kTypeCNAME) {
    auto target = first->RdataName(0);
    if (!target) co_return Failf("CNAME record without a target for {}", fqdn);
    const std::string next = target->ToText();
    auto ip = co_await lookupWithDepth(next, depth + 1, v6);
    // The name lasts as long as the shorter of its CNAME and its target.
    if (ip)
      if (auto t = cache.Get(Resolver.get(), v6, next))
        cache.Put(Resolver.get(), v6, fqdn, *ip, std::min(expires, t->expires));
    co_return ip;
  }
  if (first->Type() == want) {
    auto rdata = first->RawRdata();
    if (rdata.size() != (v6 ? 16u : 4u))
      co_return Failf("{} record of {} bytes for {}", wire::TypeMnemonic(want), rdata.size(), fqdn);
    net::IP ip;
    if (v6) {
      std::array<uint8_t, 16> b;
      std::copy(rdata.begin(), rdata.end(), b.begin());
      ip = net::IP::V6(b);
    } else {
      ip = net::IP::V4({rdata[0], rdata[1], rdata[2], rdata[3]});
    }
    cache.Put(Resolver.get(), v6, fqdn, ip, expires);
    co_return ip;
  }
  co_return Failf("unknown DNS record type {} for {}", wire::TypeMnemonic(first->Type()), fqdn);
}

std::shared_ptr<net::Dialer> getDialerFromProxyURL(const std::optional<boost::urls::url_view>& proxy) {
  if (!proxy || proxy->encoded_host().empty()) return std::make_shared<net::DirectDialer>();
  net::Socks5Config socks;
  socks.server = std::string(proxy->encoded_host_and_port());
  if (proxy->has_userinfo()) {
    socks.user = proxy->user();
    if (proxy->has_password()) socks.password = proxy->password();
  }
  // Only the proxy handshake is bounded: a relayed connection lasts as
  // long as its ends keep it.
  socks.handshakeTimeout = net::kDefaultSocks5HandshakeTimeout;
  socks.udpTimeout = kSocksUDPTimeout;
  return std::make_shared<net::Socks5Dialer>(std::move(socks));
}

Result<UpstreamPlan> PlanUpstream(const conf::Config& config, std::string_view upstreamURI, bool skipVerify,
                                  std::string_view proxyURI) {
  auto upstream = parseURI(upstreamURI);
  if (!upstream) return std::unexpected(std::move(upstream.error()));
  std::optional<boost::urls::url_view> proxy;
  if (!proxyURI.empty()) {
    auto parsed = parseURI(proxyURI);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    proxy = *parsed;
  }
  auto dialer = getDialerFromProxyURL(proxy);

  const std::string scheme = lowerCase(upstream->scheme());
  const std::string hostPart(upstream->encoded_host_and_port());
  // The host without its port (and an IPv6 address without brackets): the
  // name TLS presents and checks.
  const std::string host = upstream->host_address();
  const bool v6 = scheme.ends_with('6');

  UpstreamPlan plan;
  UpstreamOptions& o = plan.options;
  if (scheme == "udp" || scheme == "udp6" || scheme == "tcp" || scheme == "tcp6") {
    const bool udp = scheme.starts_with("udp");
    plan.transport = udp ? UpstreamTransport::UDP : UpstreamTransport::TCP;
    o.endpoint = plainEndpoint(hostPart);
    o.sourceAddr = conf::pickSrcAddr(config, v6 ? "ipv6only" : "ipv4only");
    o.ednsPayload = kPlainEdnsPayload;
    o.dialer = std::move(dialer);
    if (udp) o.timeout = kDefaultUDPTimeout;
  } else if (scheme == "tls" || scheme == "tcp-tls" || scheme == "tls6" || scheme == "tcp-tls6") {
    plan.transport = UpstreamTransport::TLS;
    o.endpoint = hostPart;
    o.tlsServerName = host;
    if (auto boot = LookupBootstrap(hostPart)) o.bootstrap = v6 ? boot->v6 : boot->v4;
    o.sourceAddr = conf::pickSrcAddr(config, v6 ? "ipv6only" : "ipv4only");
    o.dialer = std::move(dialer);
  } else if (scheme == "https") {
    plan.transport = UpstreamTransport::HTTPS;
    boost::urls::url whole(*upstream);
    whole.set_scheme(scheme);
    o.endpoint = std::string(whole.buffer());
    o.tlsServerName = host;
    if (auto boot = LookupBootstrap(hostPart)) o.bootstrap = boot->v4;
    o.sourceAddr = conf::pickSrcAddr(config, "ipv4only");
    o.dialer = std::move(dialer);
    o.skipVerify = skipVerify;
  } else if (scheme == "quic") {
    plan.transport = UpstreamTransport::QUIC;
    o.endpoint = hostPart;
    o.tlsServerName = host;
    o.sourceAddr = conf::pickSrcAddr(config, "ipv4only");
    o.skipVerify = skipVerify;  // and no dialer: QUIC always goes direct
  } else {
    return Failf("failed to parse DNS upstream URI {}: unsupported scheme {}", Quote(upstreamURI),
                 Quote(scheme));
  }
  return plan;
}

Result<DNSClient> NewDNSClient(const conf::Config& config, std::string_view upstreamURI, bool skipVerify,
                               std::string_view proxyURI) {
  auto plan = PlanUpstream(config, upstreamURI, skipVerify, proxyURI);
  if (!plan) return std::unexpected(std::move(plan.error()));
  Result<std::shared_ptr<Resolver>> resolver = Fail("no transport");
  switch (plan->transport) {
    case UpstreamTransport::UDP:
      resolver = NewUDPResolver(plan->options);
      break;
    case UpstreamTransport::TCP:
      resolver = NewTCPResolver(plan->options);
      break;
    case UpstreamTransport::TLS:
      resolver = NewTLSResolver(plan->options);
      break;
    case UpstreamTransport::HTTPS:
      resolver = NewHTTPSResolver(plan->options);
      break;
    case UpstreamTransport::QUIC:
      resolver = NewQUICResolver(plan->options);
      break;
  }
  if (!resolver) return std::unexpected(std::move(resolver.error()));
  DNSClient client;
  client.Resolver = std::move(*resolver);
  client.C = &config;
  return client;
}

Result<std::shared_ptr<DNSClient>> NewDNSClientFromConfig(const conf::Config& config,
                                                          const log::Logger& logger) {
  std::string proxy;
  if (config.UpstreamSOCKS5.empty() || config.UpstreamDNSOverSocks5) {
    proxy = config.UpstreamSOCKS5;
  } else {
    VG_DEBUG(logger,
             "disabling socks5 for dns because either upstream socks5 is not provided or upstream dns over "
             "socks5 is disabled");
  }
  auto client = NewDNSClient(config, config.UpstreamDNS, false, proxy);
  if (!client) {
    VG_ERROR(
        logger,
        fmt::format("error setting up dns client with socks5 proxy, falling back to direct DNS client: {}",
                    client.error().Message()));
    client = NewDNSClient(config, config.UpstreamDNS, false, "");
    if (!client) return Wrap("error setting up dns client", std::move(client.error()));
  }
  return std::make_shared<DNSClient>(std::move(*client));
}

}  // namespace veilgate::dns
