// The direct dialer on loopback: addresses and names, a bound local address,
// and every way a dial fails.
#include "net/dialer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "peers.h"
#include "support/ports.h"

namespace veilgate::net {
namespace {

using namespace std::chrono_literals;
using peers::RunTask;
using peers::StartTcpEcho;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
using asio::ip::tcp;

// What one dial produced, copied out of the coroutine so a test can check it after the loop has
// stopped. On success only ok and local are set; on failure only error and kind, so kind stays
// Generic after a successful dial.
struct Outcome {
  bool ok = false;
  std::string error;
  ErrorKind kind = ErrorKind::Generic;
  std::string local;  // the local address of the connected socket
};

// Runs one dial to its end on io and reports it. The echo listeners of a test are started on the
// same io, so running the dial also gives them their turn. The socket is closed when the coroutine
// ends, which is why the local address is read inside it.
Outcome dial(asio::io_context& io, std::string target, DialOptions opts = {}) {
  Outcome out;
  DirectDialer dialer;
  bool finished = RunTask(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await dialer.Dial(io.get_executor(), target, opts);
    out.ok = conn.has_value();
    if (conn) {
      // Goes through IP's own text form, so the tables compare against what IP prints and not
      // against Asio's spelling.
      out.local = FromAsioAddress(conn->local_endpoint().address()).String();
    } else {
      out.error = conn.error().Message();
      out.kind = conn.error().Kind();
    }
  }());
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
  // Outcome cannot do.
  EXPECT_TRUE(finished) << target;
  return out;
}

TEST(DirectDialer, ConnectsByAddressAndByName) {
  asio::io_context io;
  const std::string v4 = std::to_string(StartTcpEcho(io, "127.0.0.1"));
  const std::string v6 = std::to_string(StartTcpEcho(io, "::1"));
  const struct {
    std::string target;
    std::string local;
  } kCases[] = {
      {"127.0.0.1:" + v4, "127.0.0.1"},
      {"localhost:" + v4, "127.0.0.1"},
      {"[::1]:" + v6, "::1"},
  };
  for (const auto& c : kCases) {
    auto out = dial(io, c.target);
    EXPECT_TRUE(out.ok) << c.target << ": " << out.error;
    EXPECT_EQ(out.local, c.local) << c.target;
  }
  EXPECT_EQ(DirectDialer().GetKind(), Dialer::Kind::Direct);
}

TEST(DirectDialer, DataFlowsBothWays) {
  asio::io_context io;
  const std::string target = "127.0.0.1:" + std::to_string(StartTcpEcho(io));
  DirectDialer dialer;
  std::string echoed;
  ASSERT_TRUE(RunTask(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await dialer.Dial(io.get_executor(), target);
    // A failed dial leaves echoed empty, and the comparison after the run then reports it.
    if (!conn) co_return;
    const std::string text = "ping";
    co_await asio::async_write(*conn, asio::buffer(text), use_nothrow);
    // asio::buffer covers the string's current size, so without this the read would ask for zero
    // bytes and complete at once.
    echoed.resize(text.size());
    co_await asio::async_read(*conn, asio::buffer(echoed), use_nothrow);
  }()));
  EXPECT_EQ(echoed, "ping");
}

TEST(DirectDialer, BindsTheLocalAddress) {
  asio::io_context io;
  const std::string port = std::to_string(StartTcpEcho(io, "127.0.0.1"));
  auto out = dial(io, "127.0.0.1:" + port, {.localAddr = IP::Parse("127.0.0.2")});
  EXPECT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.local, "127.0.0.2");
}

TEST(DirectDialer, Failures) {
  asio::io_context io;
  // The two ports separate the causes: closed must be refused by the peer, while open has a
  // listener, so a failure there can only come from the local address.
  const std::string closed = "127.0.0.1:" + std::to_string(support::FreePort());
  const std::string open = "127.0.0.1:" + std::to_string(StartTcpEcho(io));
  const struct {
    const char* name;
    std::string target;
    DialOptions opts;
    std::string error;
  } kCases[] = {
      {"nobody listens", closed, {}, "dial tcp " + closed + ": connect: connection refused"},
      {"no port", "127.0.0.1", {}, "dial tcp: address 127.0.0.1: missing port in address"},
      {"port not a number", "127.0.0.1:http", {}, "dial tcp: address 127.0.0.1:http: invalid port"},
      {"port too big", "127.0.0.1:70000", {}, "dial tcp: address 127.0.0.1:70000: invalid port"},
      {"IPv6 without brackets", "::1:80", {}, "dial tcp: address ::1:80: too many colons in address"},
      {"local address of the other family",
       open,
       {.localAddr = IP::Parse("::1")},
       "dial tcp " + open + ": no suitable address found"},
      {"local address not on this host",
       open,
       {.localAddr = IP::Parse("192.0.2.1")},
       "dial tcp " + open + ": bind: cannot assign requested address"},
  };
  for (const auto& c : kCases) {
    auto out = dial(io, c.target, c.opts);
    EXPECT_FALSE(out.ok) << c.name;
    EXPECT_EQ(out.error, c.error) << c.name;
  }
}

// A listener that never accepts and has a full backlog leaves new connects
// unanswered: the caller's time-out ends the dial.
TEST(DirectDialer, ConnectTimeout) {
  asio::io_context io;
  // The last argument turns address reuse off; port 0 lets the kernel choose a free one.
  tcp::acceptor full(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), false);
  full.listen(0);
  const std::string target = "127.0.0.1:" + std::to_string(full.local_endpoint().port());
  DirectDialer dialer;
  // Holds the connections that still fitted in the backlog, so they stay open while later dials
  // are tried.
  std::vector<tcp::socket> queued;
  Outcome timedOut;
  Clock::duration took{};
  ASSERT_TRUE(RunTask(io, [&]() -> asio::awaitable<void> {
    const DialOptions opts{.connectTimeout = 1s};
    // Even a backlog of 0 may let a connection or so complete on Linux, so dials repeat until one
    // fails. If all eight connected, timedOut.error would stay empty and the checks below would
    // fail.
    for (int i = 0; i < 8; ++i) {
      // Restarted for each attempt, so took measures only the dial that failed.
      const auto start = Clock::now();
      auto conn = co_await dialer.Dial(io.get_executor(), target, opts);
      if (conn) {
        queued.push_back(std::move(*conn));
        continue;
      }
      took = Clock::now() - start;
      timedOut.error = conn.error().Message();
      timedOut.kind = conn.error().Kind();
      co_return;
    }
  }()));
  EXPECT_EQ(timedOut.error, "dial tcp " + target + ": i/o timeout");
  EXPECT_EQ(timedOut.kind, ErrorKind::Timeout);
  // The lower bound leaves 100ms of slack under the 1s limit; the upper one shows that the option
  // ended the dial, not the kernel's much longer retries.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 10s);
}

TEST(AsioAddress, RoundTrip) {
  // Asio keeps an IPv6 zone as a number, so "lo" has to be turned into an interface index and back
  // into its name, while 9999, an index with no likely interface, must come back as digits. The
  // mapped address must not collapse to plain IPv4.
  for (const char* text : {"192.0.2.1", "2001:db8::1", "::ffff:192.0.2.1", "fe80::1%lo", "fe80::1%9999"}) {
    auto ip = IP::Parse(text);
    ASSERT_TRUE(ip) << text;
    EXPECT_EQ(FromAsioAddress(ToAsioAddress(*ip)).String(), text);
  }
}

}  // namespace
}  // namespace veilgate::net
