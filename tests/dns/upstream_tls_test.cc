// The DNS-over-TLS upstream against dnsdist terminating TLS in front of
// knotd, with a certificate for "dot.test" and 127.0.0.2 from a CA the test
// makes and hands over through SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <cstdlib>

#include "dns/upstream_tcp.h"
#include "dns/wire/wire.h"
#include "upstream_peers.h"

namespace veilgate::dns {
namespace {

using namespace std::chrono_literals;
using namespace upstream_testing;  // the peers

// Checks which certificates the TLS resolver accepts, with knotd and dnsdist started once for the
// whole suite. SetUp() points SSL_CERT_FILE at the test CA before a test makes its resolver, and
// TearDown() takes it away again. options() carries the server name to be checked, and askOnce()
// sends one query and returns the reply or the handshake error. One more test puts 64 queries
// through a single resolver from two threads, and the last one needs no servers.
class TLSUpstream : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    knot_ = std::make_unique<Knot>();
    // dnsdist forwards to knotd, so it is started only when knotd is up; otherwise dot_ stays
    // null.
    if (knot_->Ready()) dot_ = std::make_unique<DnsdistTLS>(*knot_);
  }
  static void TearDownTestSuite() {
    // Reverse order of the start: dnsdist was built on *knot_ and goes first.
    dot_.reset();
    knot_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(knot_->Ready()) << "knotd did not start: " << knot_->Log();
    // The pointer is tested before Ready() because it may be null. A fatal failure in SetUp()
    // makes gtest skip the test body, so the tests can use dot_ without checking it.
    ASSERT_TRUE(dot_ && dot_->Ready()) << "dnsdist did not start: " << (dot_ ? dot_->Log() : "");
    // The trust store is read when a resolver is made.
    ::setenv("SSL_CERT_FILE", dot_->CA().c_str(), 1);
  }
  // The variable belongs to the whole process and would otherwise reach tests that run later.
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  static UpstreamOptions options(const std::string& serverName) {
    UpstreamOptions o;
    o.endpoint = dot_->Address();
    o.tlsServerName = serverName;
    o.timeout = 5s;
    return o;
  }

  static Result<Bytes> askOnce(const std::shared_ptr<Resolver>& resolver, const std::string& name) {
    asio::io_context io;
    Result<Bytes> out = Fail("not run");
    EXPECT_TRUE(RunTask(io, [&]() -> asio::awaitable<void> {
      out = co_await resolver->Resolve(EdnsQuery(name, wire::kTypeA, 0x7777));
    }()));
    return out;
  }

  static inline std::unique_ptr<Knot> knot_;
  static inline std::unique_ptr<DnsdistTLS> dot_;
};

TEST_F(TLSUpstream, AnswersWhenTheCertificateNamesTheServer) {
  // The certificate has to match both ways of naming the server, by host name and by IP address,
  // which are separate checks.
  const char* names[] = {"dot.test", "127.0.0.2"};
  for (const char* serverName : names) {
    SCOPED_TRACE(serverName);
    auto resolver = *NewTLSResolver(options(serverName));
    auto r = askOnce(resolver, "www.up.test.");
    ASSERT_TRUE(r) << r.error().Message();
    auto msg = *wire::Message::Parse(*r);
    EXPECT_EQ(msg.Head().id, 0x7777);
    EXPECT_EQ(msg.Answers().size(), 1u);
  }
}

TEST_F(TLSUpstream, RefusesACertificateForAnotherNameOrFromAnUnknownCA) {
  struct Case {
    const char* name;
    std::string serverName;
    bool trustTestCA;
    const char* reason;
  };
  const Case cases[] = {
      {"another name", "wrong.test", true, "hostname mismatch"},
      {"another address", "127.0.0.9", true, "IP address mismatch"},
      {"a CA outside the trust store", "dot.test", false, "unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty trust store, set before the resolver is made because that is when it is read. The
    // loop does not put the old value back, so this case has to stay last; SetUp() restores it for
    // the next test.
    if (!c.trustTestCA) ::setenv("SSL_CERT_FILE", "/dev/null", 1);
    auto resolver = *NewTLSResolver(options(c.serverName));
    auto r = askOnce(resolver, "www.up.test.");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "tls://" + dot_->Address() + ": tls handshake with " + c.serverName +
                                       " (" + dot_->Address() +
                                       "): certificate verify failed (SSL routines): " + c.reason);
  }
}

TEST_F(TLSUpstream, SkipVerifyAcceptsAnyCertificate) {
  UpstreamOptions o = options("wrong.test");
  // The name is one that the check refuses, so success shows that the check was left out.
  o.skipVerify = true;
  auto r = askOnce(*NewTLSResolver(o), "www.up.test.");
  EXPECT_TRUE(r) << r.error().Message();
}

TEST_F(TLSUpstream, BootstrapAddressIsDialledWhileTheNameIsChecked) {
  UpstreamOptions o = options("dot.test");
  o.endpoint = "dot.test:" + std::to_string(dot_->Port());  // not resolvable here
  // The connection goes to this address with the port of the endpoint, while tlsServerName is
  // still what the certificate must match.
  o.bootstrap = net::IP::Parse("127.0.0.2");
  auto r = askOnce(*NewTLSResolver(o), "www.up.test.");
  EXPECT_TRUE(r) << r.error().Message();
}

TEST_F(TLSUpstream, PipelinesManyQueriesOnOneSession) {
  auto resolver = *NewTLSResolver(options("dot.test"));
  asio::io_context io;
  std::atomic<int> good{0}, done{0};
  std::mutex mu;
  std::string firstError;
  constexpr int kQueries = 64;
  for (int i = 0; i < kQueries; ++i) {
    asio::co_spawn(
        asio::make_strand(io),
        [&, i]() -> asio::awaitable<void> {
          // Each query has its own ID, 0 to 63, and the two names alternate, so a reply handed to
          // the wrong caller fails the ID comparison.
          auto r = co_await resolver->Resolve(
              EdnsQuery(i % 2 ? "www.up.test." : "v4only.up.test.", wire::kTypeA, static_cast<uint16_t>(i)));
          if (r) {
            auto msg = wire::Message::Parse(*r);
            // An unparsable reply stops at msg and adds 0; a right one adds 1.
            good += msg && msg->Head().id == i && msg->Answers().size() == 1;
          } else {
            std::lock_guard lock(mu);
            if (firstError.empty()) firstError = r.error().Message();
          }
          if (++done == kQueries) io.stop();
        },
        asio::detached);
  }
  // Two threads drive the context, and the query that finishes last stops both; the 20 s limit
  // ends the test if one never does.
  std::thread other([&] { io.run_for(20s); });
  io.run_for(20s);
  // After the join no thread writes firstError any more, so it is read below without the lock.
  other.join();
  EXPECT_EQ(good.load(), kQueries) << firstError;
}

// A suite of its own, so it runs without knotd and dnsdist. The missing port is found when the
// resolver is made, and nothing is dialled.
TEST(TLSUpstreamSettings, RefusesAnEndpointWithoutPort) {
  UpstreamOptions o;
  o.endpoint = "dns.google";
  auto r = NewTLSResolver(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "tls upstream: address dns.google: missing port in address");
}

}  // namespace
}  // namespace veilgate::dns
