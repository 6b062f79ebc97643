// The upstream exchange over UDP keeps its connected sockets between
// exchanges: reused after an answer, never after a failure, and closed
// before the event loop that owns them goes away.
#include "doh/exchange.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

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
  // Runs the exchanges one after another on `io`; whether each succeeded.
  std::vector<bool> exchange(boost::asio::io_context& io, const Exchanger& x,
                             std::vector<std::string> names) {
    std::vector<bool> ok;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          for (const auto& name : names) {
            DNSRequest r = request(name);
            ok.push_back(static_cast<bool>(co_await x.doDNSQuery(r)) && r.response.size() >= 12);
          }
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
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

TEST_F(ExchangeTest, AnsweredSocketsAreReused) {
  boost::asio::io_context io;
  auto x = Exchanger::Make(conf);
  ASSERT_TRUE(x);
  EXPECT_EQ(exchange(io, **x, {"a.example", "b.example", "c.example"}),
            (std::vector<bool>{true, true, true}));
  EXPECT_EQ(upstream.UDPQueries(), 3);
  EXPECT_EQ(upstream.UDPSourcePorts(), 1u);
}

TEST_F(ExchangeTest, AFailedExchangeGivesUpItsSocket) {
  boost::asio::io_context io;
  auto x = Exchanger::Make(conf);
  ASSERT_TRUE(x);
  // The silent query times out; its socket may still get a late answer, so
  // the next exchange opens another.
  EXPECT_EQ(exchange(io, **x, {"silent.example", "a.example", "b.example"}),
            (std::vector<bool>{false, true, true}));
  EXPECT_EQ(upstream.UDPSourcePorts(), 2u);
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
