// Upstream queries through a real SOCKS5 proxy (danted) to a real knotd:
// UDP through a UDP association, TCP through CONNECT, and a proxy URI with
// a user name but no password, which connects without authentication.
#include <gtest/gtest.h>

#include "dns/client.h"
#include "dns/wire/wire.h"
#include "net/dialer.h"
#include "upstream_peers.h"

namespace veilgate::dns {
namespace {

using namespace upstream_testing;  // the peers

class SocksUpstream : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    knot_ = std::make_unique<Knot>();
    danted_ = std::make_unique<Danted>();
  }
  static void TearDownTestSuite() {
    danted_.reset();
    knot_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(knot_->Ready()) << "knotd did not start: " << knot_->Log();
    ASSERT_TRUE(danted_->Ready()) << "danted did not start: " << danted_->Log();
  }
  static inline std::unique_ptr<Knot> knot_;
  static inline std::unique_ptr<Danted> danted_;
};

TEST_F(SocksUpstream, LooksUpThroughTheProxy) {
  struct Case {
    const char* scheme;
    std::string proxy;
  };
  const Case cases[] = {
      {"udp", "socks5://" + danted_->Address()},
      {"tcp", "socks5://" + danted_->Address()},
      {"udp", "socks5://someone@" + danted_->Address()},
      {"tcp", "socks5://someone@" + danted_->Address()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + " via " + c.proxy);
    conf::Config config;
    auto client = NewDNSClient(config, std::string(c.scheme) + "://" + knot_->Address(), false, c.proxy);
    ASSERT_TRUE(client) << client.error().Message();
    asio::io_context io;
    Result<net::IP> v4 = Fail("not run"), v6 = Fail("not run");
    Result<Answer> big = Fail("not run");
    ASSERT_TRUE(RunTask(io, [&]() -> asio::awaitable<void> {
      v4 = co_await client->lookupDomain("www.up.test", "4only");
      v6 = co_await client->lookupDomain("WWW.up.test", "6only");
      // Truncated over UDP: asked again over TCP, through the proxy too.
      big = co_await client->PerformExternalAQuery("big.up.test", wire::kTypeTXT);
    }()));
    EXPECT_EQ(v4 ? v4->String() : v4.error().Message(), "192.0.2.10");
    EXPECT_EQ(v6 ? v6->String() : v6.error().Message(), "2001:db8::10");
    ASSERT_TRUE(big) << big.error().Message();
    EXPECT_EQ(big->size(), 40u);
  }
  // Every query went through the proxy, none of them straight to knotd.
  EXPECT_NE(danted_->Log().find("127.0.0.2." + std::to_string(knot_->Port())), std::string::npos)
      << danted_->Log();
}

TEST_F(SocksUpstream, UnreachableProxyFailsTheQuery) {
  conf::Config config;
  const std::string proxy = "127.0.0.1:" + std::to_string(FreePort("127.0.0.1"));
  for (const char* scheme : {"udp", "tcp"}) {
    SCOPED_TRACE(scheme);
    auto client =
        NewDNSClient(config, std::string(scheme) + "://" + knot_->Address(), false, "socks5://" + proxy);
    ASSERT_TRUE(client);
    asio::io_context io;
    Result<Answer> r = Fail("not run");
    ASSERT_TRUE(RunTask(io, [&]() -> asio::awaitable<void> {
      r = co_await client->PerformExternalAQuery("www.up.test", wire::kTypeA);
    }()));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("connection refused"), std::string::npos) << r.error().Message();
  }
}

}  // namespace
}  // namespace veilgate::dns
