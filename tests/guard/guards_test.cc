// The destination guards: which addresses count as the service itself, how
// an HTTP Host value is judged (IP literal, localhost, a name resolved by
// the upstream resolver), and which ports are the diagnostic listeners'.
#include "guard/guards.h"

#include <gtest/gtest.h>

#include "dns/client.h"
#include "support/fake_upstream.h"
#include "support/run_task.h"

namespace veilgate::guard {
namespace {

using support::FakeQuery;
using support::FakeReply;
using support::FakeUpstream;

// The result of Parse is dereferenced unchecked, so a text given here must be a valid address.
net::IP ip(const char* text) { return *net::IP::Parse(text); }

TEST(IsSelf, LoopbackPrivateAndTheIPv4UnspecifiedAddress) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},   {"127.255.255.254", true},
      {"::1", true},         {"::ffff:127.0.0.1", true},
      {"10.1.2.3", true},    {"172.31.0.1", true},
      {"192.168.0.1", true}, {"fd00::1", true},
      {"0.0.0.0", true},     {"::ffff:10.0.0.1", true},
      {"172.32.0.1", false}, {"169.254.1.1", false},
      {"fe80::1", false},    {"::", false},
      {"100.64.0.1", false}, {"203.0.113.7", false},
      {"224.0.0.1", false},  {"2001:db8::1", false},
  };
  // No public or source address is set, so the verdict rests on the address range alone.
  conf::Config config;
  for (const auto& [address, self] : cases) EXPECT_EQ(isSelf(config, ip(address)), self) << address;
}

TEST(IsSelf, PublicAndSourceAddressesAsExactValues) {
  struct Case {
    const char* name;
    std::string publicV4, publicV6;
    std::vector<const char*> source;
    const char* address;
    bool self;
  };
  // The addresses looked up lie outside the loopback and private ranges, so only a configured
  // value can make them self. Values are compared after parsing, which is why the longhand IPv6
  // text matches its short form. A mapped form or an added zone makes a different value, and a
  // public address that does not parse matches nothing.
  const Case cases[] = {
      {"public IPv4", "203.0.113.7", "", {}, "203.0.113.7", true},
      {"its IPv4-mapped form is another value", "203.0.113.7", "", {}, "::ffff:203.0.113.7", false},
      {"public IPv6", "", "2001:db8::7", {}, "2001:db8::7", true},
      {"public IPv6 written longhand", "", "2001:0db8:0:0:0:0:0:7", {}, "2001:db8::7", true},
      {"unparsable public address", "not-an-ip", "", {}, "203.0.113.7", false},
      {"a source address", "", "", {"198.51.100.5", "2001:db8::5"}, "2001:db8::5", true},
      {"a link-local source address", "", "", {"fe80::1"}, "fe80::1", true},
      {"a zone makes it another value", "", "", {"fe80::1%lo"}, "fe80::1", false},
      {"none of them", "203.0.113.7", "2001:db8::7", {"198.51.100.5"}, "198.51.100.6", false},
  };
  for (const auto& c : cases) {
    // A fresh config for each case keeps the source addresses pushed for one case out of the next.
    conf::Config config;
    config.PublicIPv4 = c.publicV4;
    config.PublicIPv6 = c.publicV6;
    for (const char* s : c.source) config.SourceAddr.push_back(ip(s));
    EXPECT_EQ(isSelf(config, ip(c.address)), c.self) << c.name;
  }
}

TEST(IsManagementPort, ComparesPortTexts) {
  struct Case {
    const char* name;
    std::string pprof, prometheus, port;
    bool management;
  };
  // Only the text after the address part of a bind value counts. "080" is therefore not port 80,
  // and a bind value without a port matches nothing, even when the port asked for is that same
  // text.
  const Case cases[] = {
      {"profiling port", "127.0.0.1:6060", "", "6060", true},
      {"another port", "127.0.0.1:6060", "", "8080", false},
      {"metrics port without host", "", ":9100", "9100", true},
      {"either of the two", "127.0.0.1:6060", ":9100", "6060", true},
      {"text, not number", "127.0.0.1:80", "", "080", false},
      {"bind address without port", "127.0.0.1", "", "127.0.0.1", false},
      {"none configured", "", "", "6060", false},
      {"IPv6 bind address", "[::1]:6060", "", "6060", true},
  };
  for (const auto& c : cases) {
    conf::Config config;
    config.BindPprof = c.pprof;
    config.BindPrometheus = c.prometheus;
    EXPECT_EQ(isManagementPort(config, c.port), c.management) << c.name;
  }
}

// An upstream that knows two names: self.test. on loopback and
// away.test. on a documentation address; everything else is NXDOMAIN.
FakeReply upstreamAnswer(const FakeQuery&, const dns::wire::Message& q) {
  // ToText writes the name with its closing dot, so the names compared below need one too.
  const std::string name = q.FirstQuestion()->name.ToText();
  // Questions of other types get a reply without records, whatever the name is.
  if (q.FirstQuestion()->type != dns::wire::kTypeA) return {{support::Reply(q, {})}};
  if (name == "self.test.") return {{support::Reply(q, {support::ARecord(name, {127, 0, 0, 1})})}};
  if (name == "away.test.") return {{support::Reply(q, {support::ARecord(name, {192, 0, 2, 44})})}};
  return {{support::Reply(q, {}, dns::wire::kRcodeNXDomain)}};
}

TEST(DstIsSelf, JudgesHostValues) {
  struct Case {
    const char* host;
    std::string ip;  // empty: none found
    bool self;
  };
  const Case cases[] = {
      {"LOCALHOST:8080", "127.0.0.1", true},
      {"localhost", "127.0.0.1", true},
      {"[::1]:8080", "::1", true},
      {"[::1]", "::1", true},
      {"::1", "::1", true},
      {"10.0.0.8:80", "10.0.0.8", true},
      {"192.0.2.1", "192.0.2.1", false},
      {"self.test", "127.0.0.1", true},
      {"self.test:8080", "127.0.0.1", true},
      {"away.test:80", "192.0.2.44", false},
      {"missing.test", "", false},
  };
  FakeUpstream fake(upstreamAnswer);
  conf::Config config;
  config.PreferredVersion = "ipv4only";
  auto client = dns::NewDNSClient(config, "udp://" + fake.Address(), false, "");
  ASSERT_TRUE(client) << client.error().Message();
  service::Service service{config};
  service.DNSClient = std::make_shared<dns::DNSClient>(std::move(*client));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // Each case runs on its own io_context while the one DNS client serves them all.
    boost::asio::io_context io;
    SelfCheck got;
    // The coroutine uses the captures of a temporary lambda, which lives only to the end of this
    // expression, so the task has to finish inside RunTask.
    ASSERT_TRUE(support::RunTask(
        io, [&]() -> boost::asio::awaitable<void> { got = co_await dstIsSelf(service, c.host); }()));
    EXPECT_EQ(got.ip ? got.ip->String() : "", c.ip);
    EXPECT_EQ(got.self, c.self);
  }
}

TEST(DstIsSelf, WithoutResolverANameIsNotSelf) {
  conf::Config config;
  service::Service service{config};
  boost::asio::io_context io;
  // The result starts as the opposite of what is expected, an address and self set, so the checks
  // fail if the call leaves it untouched.
  SelfCheck got{net::IP(), true};
  ASSERT_TRUE(support::RunTask(
      io, [&]() -> boost::asio::awaitable<void> { got = co_await dstIsSelf(service, "self.test"); }()));
  EXPECT_FALSE(got.ip);
  EXPECT_FALSE(got.self);
}

}  // namespace
}  // namespace veilgate::guard
