// DNSClient: how upstream URIs are read (transport, endpoint, TLS name,
// bootstrap, source address, dialer), NewDNSClientFromConfig's fall-back and messages,
// the query PerformExternalAQuery sends, and the lookups with their
// preference table and CNAME chasing; against knotd and a scripted fake.
#include "dns/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dns/upstream_tcp.h"
#include "dns/upstream_udp.h"
#include "dns/wire/wire.h"
#include "net/dialer.h"
#include "support/log_capture.h"
#include "upstream_peers.h"

namespace veilgate::dns {
namespace {

using namespace std::chrono_literals;
using namespace upstream_testing;  // the peers
using ::testing::HasSubstr;

// ---- reading upstream URIs ----

struct PlanCase {
  std::string uri;
  UpstreamTransport transport;
  std::string endpoint;
  std::string serverName;  // TLS name, empty when none
  std::string bootstrap;   // empty when none
  uint16_t ednsPayload;
  std::chrono::nanoseconds timeout;
  bool hasDialer;
};

TEST(PlanUpstream, ReadsEachScheme) {
  const PlanCase cases[] = {
      {"udp://8.8.8.8", UpstreamTransport::UDP, "8.8.8.8:53", "", "", 1300, 10s, true},
      {"udp://8.8.8.8:5353", UpstreamTransport::UDP, "8.8.8.8:5353", "", "", 1300, 10s, true},
      {"UDP://8.8.8.8:53", UpstreamTransport::UDP, "8.8.8.8:53", "", "", 1300, 10s, true},
      {"udp6://[2001:db8::1]", UpstreamTransport::UDP, "[2001:db8::1]:53", "", "", 1300, 10s, true},
      {"tcp://[2001:db8::1]:5300", UpstreamTransport::TCP, "[2001:db8::1]:5300", "", "", 1300, 0s, true},
      {"tcp6://dns.example", UpstreamTransport::TCP, "dns.example:53", "", "", 1300, 0s, true},
      {"tcp-tls://1.1.1.1:853", UpstreamTransport::TLS, "1.1.1.1:853", "1.1.1.1", "", 0, 0s, true},
      {"tls://dns.google:853", UpstreamTransport::TLS, "dns.google:853", "dns.google", "", 0, 0s, true},
      {"TLS://dns.google", UpstreamTransport::TLS, "dns.google", "dns.google", "8.8.8.8", 0, 0s, true},
      {"tls6://dns.quad9.net", UpstreamTransport::TLS, "dns.quad9.net", "dns.quad9.net", "2620:fe::9", 0, 0s,
       true},
      {"tcp-tls6://[2001:db8::53]:853", UpstreamTransport::TLS, "[2001:db8::53]:853", "2001:db8::53", "", 0,
       0s, true},
      {"https://dns.quad9.net/dns-query", UpstreamTransport::HTTPS, "https://dns.quad9.net/dns-query",
       "dns.quad9.net", "9.9.9.9", 0, 0s, true},
      {"HTTPS://one.one.one.one/dns-query?x=1", UpstreamTransport::HTTPS,
       "https://one.one.one.one/dns-query?x=1", "one.one.one.one", "1.1.1.1", 0, 0s, true},
      {"https://dns.google:443/dns-query", UpstreamTransport::HTTPS, "https://dns.google:443/dns-query",
       "dns.google", "", 0, 0s, true},
      {"quic://dns.example:853", UpstreamTransport::QUIC, "dns.example:853", "dns.example", "", 0, 0s, false},
  };
  conf::Config config;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto plan = PlanUpstream(config, c.uri, false, "");
    ASSERT_TRUE(plan) << plan.error().Message();
    EXPECT_EQ(plan->transport, c.transport);
    const UpstreamOptions& o = plan->options;
    EXPECT_EQ(o.endpoint, c.endpoint);
    EXPECT_EQ(o.tlsServerName, c.serverName);
    EXPECT_EQ(o.bootstrap ? o.bootstrap->String() : "", c.bootstrap);
    EXPECT_EQ(o.ednsPayload, c.ednsPayload);
    EXPECT_EQ(o.timeout, c.timeout);
    EXPECT_EQ(o.dialer != nullptr, c.hasDialer);
    if (o.dialer) {
      EXPECT_EQ(o.dialer->GetKind(), net::Dialer::Kind::Direct);
    }
    EXPECT_FALSE(o.sourceAddr);  // no outbound interface configured
    EXPECT_FALSE(o.skipVerify);
  }
}

TEST(PlanUpstream, SourceAddressFollowsTheSchemesFamily) {
  conf::Config config;
  config.SourceAddr = {*net::IP::Parse("192.0.2.10"), *net::IP::Parse("2001:db8::10")};
  const std::pair<const char*, const char*> cases[] = {
      {"udp://198.51.100.1", "192.0.2.10"},     {"udp6://[2001:db8::53]", "2001:db8::10"},
      {"tcp://198.51.100.1", "192.0.2.10"},     {"tcp6://[2001:db8::53]", "2001:db8::10"},
      {"tls://198.51.100.1:853", "192.0.2.10"}, {"tls6://[2001:db8::53]:853", "2001:db8::10"},
      {"https://dns.example/q", "192.0.2.10"},  {"quic://dns.example:853", "192.0.2.10"},
  };
  for (const auto& [uri, source] : cases) {
    SCOPED_TRACE(uri);
    auto plan = PlanUpstream(config, uri, false, "");
    ASSERT_TRUE(plan);
    ASSERT_TRUE(plan->options.sourceAddr);
    EXPECT_EQ(plan->options.sourceAddr->String(), source);
  }
}

TEST(PlanUpstream, SkipVerifyReachesOnlyHTTPSAndQUIC) {
  conf::Config config;
  const std::pair<const char*, bool> cases[] = {{"udp://8.8.8.8", false},
                                                {"tls://1.1.1.1:853", false},
                                                {"https://dns.example/q", true},
                                                {"quic://dns.example:853", true}};
  for (const auto& [uri, skip] : cases) {
    auto plan = PlanUpstream(config, uri, true, "");
    ASSERT_TRUE(plan) << uri;
    EXPECT_EQ(plan->options.skipVerify, skip) << uri;
  }
}

struct ProxyCase {
  std::string proxy;
  bool socks;
  std::string server, user, password;
};

TEST(GetDialerFromProxyURL, TakesAnyURIWithAHostAsSOCKS5) {
  const ProxyCase cases[] = {
      {"", false},
      {"socks5://127.0.0.1:1080", true, "127.0.0.1:1080", "", ""},
      {"socks5://alice:secret@127.0.0.1:1080", true, "127.0.0.1:1080", "alice", "secret"},
      {"socks5://alice@127.0.0.1:1080", true, "127.0.0.1:1080", "alice", ""},
      {"SOCKS5://[::1]:1080", true, "[::1]:1080", "", ""},
      {"http://proxy.example:3128", true, "proxy.example:3128", "", ""},
      {"socks5:///no-host", false},
  };
  conf::Config config;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    auto plan = PlanUpstream(config, "udp://8.8.8.8", false, c.proxy);
    ASSERT_TRUE(plan) << plan.error().Message();
    const auto& dialer = plan->options.dialer;
    ASSERT_TRUE(dialer);
    ASSERT_EQ(dialer->GetKind() == net::Dialer::Kind::Socks5, c.socks);
    if (!c.socks) continue;
    const auto& socks = static_cast<net::Socks5Dialer&>(*dialer).Config();
    EXPECT_EQ(socks.server, c.server);
    EXPECT_EQ(socks.user, c.user);
    EXPECT_EQ(socks.password, c.password);
    EXPECT_EQ(socks.udpTimeout, std::chrono::steady_clock::duration(5s));
    EXPECT_EQ(socks.handshakeTimeout,
              std::chrono::steady_clock::duration(net::kDefaultSocks5HandshakeTimeout));
  }
  // QUIC never goes through the proxy.
  auto quic = PlanUpstream(config, "quic://dns.example:853", false, "socks5://127.0.0.1:1080");
  ASSERT_TRUE(quic);
  EXPECT_FALSE(quic->options.dialer);
}

TEST(NewDNSClient, RefusesWhatItCannotServe) {
  const std::pair<std::string, std::string> cases[] = {
      {"dns://8.8.8.8", "failed to parse DNS upstream URI \"dns://8.8.8.8\": unsupported scheme \"dns\""},
      {"DNS://8.8.8.8", "failed to parse DNS upstream URI \"DNS://8.8.8.8\": unsupported scheme \"dns\""},
      {"8.8.8.8", "failed to parse DNS upstream URI \"8.8.8.8\": unsupported scheme \"\""},
      {"udp://[::1", "parse \"udp://[::1\": "},
      {"tls://dns.google", "tls upstream: address dns.google: missing port in address"},
      {"udp://8.8.8.8:x", "parse \"udp://8.8.8.8:x\": invalid port or text after host"},
      {"udp://8.8.8.8:", "udp upstream 8.8.8.8:: invalid port"},
  };
  conf::Config config;
  for (const auto& [uri, error] : cases) {
    SCOPED_TRACE(uri);
    auto client = NewDNSClient(config, uri, false, "");
    ASSERT_FALSE(client);
    EXPECT_THAT(client.error().Message(), ::testing::StartsWith(error));
  }
  auto badProxy = NewDNSClient(config, "udp://8.8.8.8", false, "socks5://[::1");
  ASSERT_FALSE(badProxy);
  EXPECT_THAT(badProxy.error().Message(), ::testing::StartsWith("parse \"socks5://[::1\": "));
}

TEST(NewDNSClient, MakesTheTransportOfTheScheme) {
  conf::Config config;
  const std::pair<const char*, const char*> cases[] = {
      {"udp://127.0.0.1:5300", "udp://127.0.0.1:5300"},
      {"Tcp://127.0.0.1", "tcp://127.0.0.1:53"},
      {"tls://127.0.0.1:853", "tls://127.0.0.1:853"},
      {"QUIC://127.0.0.1:8853", "quic://127.0.0.1:8853"},
  };
  for (const auto& [uri, name] : cases) {
    auto client = NewDNSClient(config, uri, false, "");
    ASSERT_TRUE(client) << client.error().Message();
    EXPECT_EQ(client->Resolver->String(), name);
    EXPECT_EQ(client->C, &config);
  }
}

TEST(LookupBootstrap, KnowsTheThreePublicResolversByTheirExactHostPart) {
  EXPECT_EQ(LookupBootstrap("dns.quad9.net")->v4.String(), "9.9.9.9");
  EXPECT_EQ(LookupBootstrap("one.one.one.one")->v6.String(), "2606:4700:4700::1111");
  EXPECT_EQ(LookupBootstrap("dns.google")->v6.String(), "2001:4860:4860::8888");
  EXPECT_FALSE(LookupBootstrap("dns.google:853"));
  EXPECT_FALSE(LookupBootstrap("DNS.GOOGLE"));
}

// ---- NewDNSClientFromConfig ----

class ClientFromConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetColor(false);
    log::SetSourceLocations(false);
    log::SetMinLevel(log::Level::Debug);
  }
  void TearDown() override { log::SetMinLevel(log::Level::Info); }
};

TEST_F(ClientFromConfigTest, UnsupportedSchemeFailsAfterOneFallbackMessage) {
  support::LogCapture capture;
  conf::Config config;
  config.UpstreamDNS = "dns://8.8.8.8";
  auto st = NewDNSClientFromConfig(config, log::Logger());
  ASSERT_FALSE(st);
  const std::string inner = "failed to parse DNS upstream URI \"dns://8.8.8.8\": unsupported scheme \"dns\"";
  EXPECT_EQ(st.error().Message(), "error setting up dns client: " + inner);
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u) << capture.Text();
  EXPECT_THAT(lines[0], HasSubstr("ERR"));
  EXPECT_THAT(lines[0],
              HasSubstr("error setting up dns client with socks5 proxy, falling back to direct DNS client: " +
                        inner));
}

TEST_F(ClientFromConfigTest, BadProxyFallsBackToDirect) {
  support::LogCapture capture;
  conf::Config config;
  config.UpstreamDNS = "udp://127.0.0.1:53";
  config.UpstreamSOCKS5 = "socks5://[::1";
  config.UpstreamDNSOverSocks5 = true;
  auto client = NewDNSClientFromConfig(config, log::Logger());
  ASSERT_TRUE(client);
  ASSERT_TRUE(*client);
  EXPECT_EQ((*client)->C, &config);
  EXPECT_EQ((*client)->Resolver->String(), "udp://127.0.0.1:53");
  EXPECT_THAT(capture.Text(), HasSubstr("falling back to direct DNS client: parse \"socks5://[::1\""));
}

TEST_F(ClientFromConfigTest, ProxyForDNSOnlyWhenAskedFor) {
  struct Case {
    const char* name;
    std::string socks;
    bool overSocks;
    bool debugMessage;
  };
  const Case cases[] = {
      {"no proxy", "", false, false},
      {"proxy not for dns", "socks5://127.0.0.1:1080", false, true},
      {"proxy for dns", "socks5://127.0.0.1:1080", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::LogCapture capture;
    conf::Config config;
    config.UpstreamDNS = "udp://127.0.0.1:53";
    config.UpstreamSOCKS5 = c.socks;
    config.UpstreamDNSOverSocks5 = c.overSocks;
    ASSERT_TRUE(NewDNSClientFromConfig(config, log::Logger()));
    const std::string text = capture.Text();
    const std::string message =
        "disabling socks5 for dns because either upstream socks5 is not provided or upstream dns over socks5 "
        "is "
        "disabled";
    EXPECT_EQ(text.find(message) != std::string::npos, c.debugMessage) << text;
    if (c.debugMessage) {
      EXPECT_THAT(text, HasSubstr("DBG"));
    }
  }
}

// ---- queries ----

struct Client {
  explicit Client(const std::string& uri) : client(*NewDNSClient(config, uri, false, "")) {}
  template <class T>
  T run(asio::awaitable<T> op) {
    std::optional<T> out;
    EXPECT_TRUE(RunTask(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); }()));
    return out ? std::move(*out) : T(Fail("did not finish"));
  }
  conf::Config config;
  DNSClient client;
  asio::io_context io;
};

TEST(PerformExternalAQuery, WithoutResolverFails) {
  DNSClient client;
  asio::io_context io;
  Result<Answer> r = Fail("not run");
  ASSERT_TRUE(RunTask(
      io, [&]() -> asio::awaitable<void> { r = co_await client.PerformExternalAQuery("a.test", 1); }()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dns client is not initialized");
}

TEST(PerformExternalAQuery, SendsARecursiveQueryWithEdnsAndDO) {
  const std::pair<const char*, const char*> names[] = {
      {"Shop.Example", "Shop.Example."}, {"shop.example.", "shop.example."}, {"", "."}};
  FakeUpstream fake([](const FakeQuery&, const wire::Message& q) { return FakeReply{{Reply(q, {})}}; });
  Client c("udp://" + fake.Address());
  for (const auto& [asked, sent] : names) {
    auto r = c.run(c.client.PerformExternalAQuery(asked, wire::kTypeAAAA));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->empty());
    auto seen = fake.Queries().back();
    auto msg = *wire::Message::Parse(seen.raw);
    EXPECT_TRUE(msg.Head().rd);
    EXPECT_FALSE(msg.Head().qr);
    ASSERT_EQ(msg.Head().qdcount, 1);
    EXPECT_EQ(msg.FirstQuestion()->name.ToText(), sent);
    EXPECT_EQ(msg.FirstQuestion()->type, wire::kTypeAAAA);
    EXPECT_EQ(msg.FirstQuestion()->klass, wire::kClassIN);
    auto edns = msg.Edns();
    ASSERT_TRUE(edns);
    EXPECT_EQ(edns->PayloadSize(), 1300);  // the UDP transport's; the client asks 1232
    EXPECT_TRUE(edns->DnssecOk());
    EXPECT_EQ(edns->Version(), 0);
    EXPECT_TRUE(edns->OptionBytes().empty());
  }
}

// A chain c0 -> c1 -> ... -> c<length>, whose last name has an A record.
FakeScript cnameChain(int length) {
  return [length](const FakeQuery&, const wire::Message& q) {
    const std::string name = q.FirstQuestion()->name.ToText();
    const int n = std::atoi(name.c_str() + 1);
    if (n < length)
      return FakeReply{{Reply(q, {CNAMERecord(name, "c" + std::to_string(n + 1) + ".chain.test.")})}};
    return FakeReply{{Reply(q, {ARecord(name, {198, 51, 100, 7})})}};
  };
}

TEST(LookupDomain, FollowsTenCNAMEsButNotEleven) {
  struct Case {
    int length;
    std::string result;  // the address or the error
    int queries;
  };
  const Case cases[] = {
      {0, "198.51.100.7", 1},
      {10, "198.51.100.7", 11},
      {11, "CNAME recursion limit exceeded for c11.chain.test.", 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    FakeUpstream fake(cnameChain(c.length));
    Client client("udp://" + fake.Address());
    auto ip = client.run(client.client.lookupDomain4WithDepth("c0.chain.test", 0));
    EXPECT_EQ(ip ? ip->String() : ip.error().Message(), c.result);
    EXPECT_EQ(fake.UDPQueries(), c.queries);
  }
}

TEST(LookupDomain, DepthPastTheLimitSendsNothing) {
  FakeUpstream fake(cnameChain(0));
  Client client("udp://" + fake.Address());
  auto ip = client.run(client.client.lookupDomain6WithDepth("deep.test", 11));
  ASSERT_FALSE(ip);
  EXPECT_EQ(ip.error().Message(), "CNAME recursion limit exceeded for deep.test");
  EXPECT_EQ(fake.UDPQueries(), 0);
}

// The relays' lookups are answered from the upstream's positive answers
// within their TTL, whatever the letter case; failures are asked again.
TEST(LookupDomain, PositiveAnswersAreKeptForTheirTTL) {
  FakeUpstream fake(cnameChain(2));
  Client client("udp://" + fake.Address());
  struct Step {
    const char* name;
    std::string result;
    int queries;  // sent to the upstream so far
  } steps[] = {
      {"c0.chain.test", "198.51.100.7", 3},
      {"c0.chain.test", "198.51.100.7", 3},
      {"C0.Chain.Test.", "198.51.100.7", 3},
      {"c1.chain.test", "198.51.100.7", 3},  // learnt on the way
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    auto ip = client.run(client.client.lookupDomain4WithDepth(s.name, 0));
    EXPECT_EQ(ip ? ip->String() : ip.error().Message(), s.result);
    EXPECT_EQ(fake.UDPQueries(), s.queries);
  }
  // A client's own question is never answered from it.
  auto answer = client.run(client.client.PerformExternalAQuery("c2.chain.test", wire::kTypeA));
  ASSERT_TRUE(answer);
  EXPECT_EQ(fake.UDPQueries(), 4);
}

TEST(LookupDomain, QueryErrorsComeBackUnchanged) {
  FakeUpstream fake([](const FakeQuery&, const wire::Message&) { return FakeReply{}; });
  conf::Config config;
  UpstreamOptions o;
  o.endpoint = fake.Address();
  o.timeout = 200ms;
  DNSClient client{*NewUDPResolver(o), &config};
  asio::io_context io;
  Result<net::IP> ip = Fail("not run");
  ASSERT_TRUE(RunTask(
      io, [&]() -> asio::awaitable<void> { ip = co_await client.lookupDomain("a.test", "4only"); }()));
  ASSERT_FALSE(ip);
  EXPECT_EQ(ip.error().Message(), "udp://" + fake.Address() + ": i/o timeout");
}

class LookupKnot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { knot_ = std::make_unique<Knot>(); }
  static void TearDownTestSuite() { knot_.reset(); }
  void SetUp() override { ASSERT_TRUE(knot_->Ready()) << "knotd did not start: " << knot_->Log(); }
  static inline std::unique_ptr<Knot> knot_;
};

TEST_F(LookupKnot, PreferenceTable) {
  struct Case {
    const char* preference;
    const char* name;
    std::string result;  // the address or the error
  };
  const Case cases[] = {
      {"", "www.up.test", "192.0.2.10"},
      {"0", "www.up.test", "192.0.2.10"},
      {"ipv4", "www.up.test", "192.0.2.10"},
      {"6", "www.up.test", "2001:db8::10"},
      {"4", "v6only.up.test", "2001:db8::6"},
      {"anything", "v6only.up.test", "2001:db8::6"},
      {"ipv6", "v4only.up.test", "192.0.2.4"},
      {"4only", "www.up.test", "192.0.2.10"},
      {"ipv6only", "www.up.test", "2001:db8::10"},
      {"ipv4only", "v6only.up.test", "empty DNS response for v6only.up.test."},
      {"6only", "v4only.up.test", "empty DNS response for v4only.up.test."},
      {"", "nx.up.test.", "empty DNS response for nx.up.test."},
      {"", "alias.up.test", "192.0.2.10"},
      {"6", "ALIAS.up.test", "2001:db8::10"},
      {"4only", "x.dn.up.test", "unknown DNS record type DNAME for x.dn.up.test."},
      {"", "x.dn.up.test", "unknown DNS record type DNAME for x.dn.up.test."},
  };
  for (const char* scheme : {"udp", "tcp"}) {
    Client client(std::string(scheme) + "://" + knot_->Address());
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(scheme) + " " + c.preference + " " + c.name);
      auto ip = client.run(client.client.lookupDomain(c.name, c.preference));
      EXPECT_EQ(ip ? ip->String() : ip.error().Message(), c.result);
    }
  }
}

TEST_F(LookupKnot, AnswerSectionAsItCame) {
  Client client("udp://" + knot_->Address());
  struct Case {
    const char* name;
    uint16_t type;
    std::vector<uint16_t> types;
  };
  const Case cases[] = {
      {"alias.up.test", wire::kTypeA, {wire::kTypeCNAME, wire::kTypeA}},
      {"nx.up.test", wire::kTypeA, {}},
      {"www.up.test", wire::kTypeMX, {}},
      {"big.up.test", wire::kTypeTXT, std::vector<uint16_t>(40, wire::kTypeTXT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = client.run(client.client.PerformExternalAQuery(c.name, c.type));
    ASSERT_TRUE(answer) << answer.error().Message();
    std::vector<uint16_t> types;
    for (const wire::RecordView& rr : answer->Records()) types.push_back(rr.Type());
    EXPECT_EQ(types, c.types);
    auto owned = answer->Owned();
    ASSERT_EQ(owned.size(), c.types.size());
    if (!owned.empty()) {
      EXPECT_EQ(owned[0].name, std::string(c.name) + ".");
    }
  }
}

}  // namespace
}  // namespace veilgate::dns
