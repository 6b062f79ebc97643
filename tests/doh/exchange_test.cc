// The upstream exchange over UDP shares a few connected sockets per event
// loop: many queries in flight on one, each answered by the response with
// its wire ID and question (any other datagram is dropped and counted), and
// the sockets close before the event loop that owns them goes away.
#include "doh/exchange.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <set>

#include "dns/wire/wire.h"
#include "fake_upstream.h"

namespace veilgate::doh {
namespace {

namespace wire = dns::wire;

DNSRequest request(std::string_view name) {
  DNSRequest r;
  r.request.resize(512);
  auto n = wire::BuildQuery(r.request, {.id = RandomID(), .name = name, .type = wire::kTypeA, .rd = true});
  r.request.resize(*n);
  return r;
}

class ExchangeTest : public ::testing::Test {
 protected:
  // Runs the exchanges on `io`, one after another or all at once; whether
  // each succeeded with a response under the query's own ID.
  std::vector<bool> exchange(boost::asio::io_context& io, const Exchanger& x, std::vector<std::string> names,
                             bool together = false) {
    std::vector<bool> ok(names.size());
    auto one = [&](size_t i) -> boost::asio::awaitable<void> {
      DNSRequest r = request(names[i]);
      ok[i] = static_cast<bool>(co_await x.doDNSQuery(r)) && r.response.size() >= 12 &&
              r.response[0] == r.request[0] && r.response[1] == r.request[1];
    };
    auto rethrow = [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    };
    if (together) {
      for (size_t i = 0; i < names.size(); ++i) boost::asio::co_spawn(io, one(i), rethrow);
    } else {
      boost::asio::co_spawn(
          io,
          [&]() -> boost::asio::awaitable<void> {
            for (size_t i = 0; i < names.size(); ++i) co_await one(i);
          },
          rethrow);
    }
    io.run();
    io.restart();
    return ok;
  }

  testing::FakeUpstream upstream;
  Config conf = [this] {
    Config c = NewDefaultConfig();
    c.Upstream = {"udp:" + upstream.Address()};
    c.Timeout = 1;
    return c;
  }();
};

TEST_F(ExchangeTest, QueriesInFlightShareOneSocketUnderRandomIDs) {
  boost::asio::io_context io;
  auto x = Exchanger::Make(conf);
  ASSERT_TRUE(x);
  std::vector<std::string> names;
  for (int i = 0; i < 64; ++i) names.push_back("n" + std::to_string(i) + ".example");
  EXPECT_EQ(exchange(io, **x, names, true), std::vector<bool>(names.size(), true));
  EXPECT_EQ(upstream.UDPQueries(), 64);
  EXPECT_EQ(upstream.UDPSourcePorts(), 1u);
  // Each query goes out under a wire ID of its own, not the client's.
  std::set<uint16_t> ids;
  for (const auto& q : upstream.Queries()) ids.insert(static_cast<uint16_t>(q.raw[0] << 8 | q.raw[1]));
  EXPECT_EQ(ids.size(), 64u);
}

TEST_F(ExchangeTest, AnswerToAnotherQuestionIsDroppedAndCounted) {
  boost::asio::io_context io;
  auto x = Exchanger::Make(conf);
  ASSERT_TRUE(x);
  // The right ID for the wrong question ends no wait: the query times out,
  // and the socket that took the stray datagram is retired.
  EXPECT_EQ(exchange(io, **x, {"other.example", "a.example"}), (std::vector<bool>{false, true}));
  const auto stats = (*x)->UDPStats();
  EXPECT_EQ(stats.mismatched, 1u);
  EXPECT_EQ(stats.retired, 1u);
  EXPECT_EQ(upstream.UDPSourcePorts(), 2u);
}

TEST_F(ExchangeTest, AQueryWithoutAQuestionGoesOverTCP) {
  boost::asio::io_context io;
  auto x = Exchanger::Make(conf);
  ASSERT_TRUE(x);
  DNSRequest r;
  r.request = {0x12, 0x34, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { (void)co_await (*x)->doDNSQuery(r); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();  // the fake does not answer it: bounded by the one-second limit
  EXPECT_EQ(upstream.TCPQueries(), 1);
  EXPECT_EQ(upstream.UDPQueries(), 0);
}

TEST_F(ExchangeTest, SocketsCloseWithTheirEventLoop) {
  auto x = Exchanger::Make(conf);
  ASSERT_TRUE(x);
  {
    boost::asio::io_context io;
    EXPECT_EQ(exchange(io, **x, {"a.example"}), std::vector<bool>{true});
  }  // the loop goes first, with the socket it kept; the exchanger outlives it
  boost::asio::io_context next;
  EXPECT_EQ(exchange(next, **x, {"b.example"}), std::vector<bool>{true});
}

}  // namespace
}  // namespace veilgate::doh
