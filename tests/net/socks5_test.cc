// The SOCKS5 client against a real danted on loopback (CONNECT by address
// and by name, user name authentication, UDP association) and against fake
// proxies that misbehave in every way the client must survive.
#include "net/socks5.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/dialer.h"
#include "peers.h"
#include "support/peers.h"
#include "support/ports.h"

namespace veilgate::net {
namespace {

using namespace std::chrono_literals;
using peers::RunTask;
using peers::StartTcpEcho;
using peers::StartUdpEcho;
using peers::TestUser;
using support::Danted;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
using asio::ip::tcp;

// ---------------------------------------------------------------------------
// A scripted proxy: it records what the client sent and answers with the
// bytes a case gives, or not at all.

struct Script {
  // The defaults play a proxy that accepts no-authentication and grants the request, so a test
  // sets just the step that should go wrong.
  bool silent = false;              // reads, never answers
  bool closeAfterGreeting = false;  // hangs up instead of choosing a method
  std::vector<uint8_t> methodReply{5, 0};
  std::vector<uint8_t> authReply{1, 0};  // after credentials, when method 2 was chosen
  std::vector<uint8_t> reply{5, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90};
  // When false, the session stays open after the reply until the client hangs up.
  bool closeAfterReply = false;
};

// The raw bytes of each phase, appended piece by piece. Sessions of one proxy share one record, so
// a test that compares bytes makes a new record for each case.
struct SeenByProxy {
  std::vector<uint8_t> greeting;
  std::vector<uint8_t> auth;
  std::vector<uint8_t> request;
};

// Appends exactly n bytes to out, or returns false and leaves out alone when the stream ends
// first. n must not exceed the 512 bytes of the local array; the largest piece fakeSession asks
// for is 257, a 255-byte name and its port.
asio::awaitable<bool> readInto(tcp::socket& s, size_t n, std::vector<uint8_t>& out) {
  // Recorded only once whole, so a test never sees half an exchange.
  std::array<uint8_t, 512> bytes;
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(bytes.data(), n), use_nothrow);
  if (ec) co_return false;
  out.insert(out.end(), bytes.begin(), bytes.begin() + n);
  co_return true;
}

// Discards input until the client closes or the read fails. Returning earlier would destroy the
// session's socket, and the client would see an end of stream instead of silence.
asio::awaitable<void> holdOpen(tcp::socket& s) {
  std::array<uint8_t, 256> sink;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), use_nothrow);
    if (ec) co_return;
  }
}

// Plays the server side of one SOCKS5 exchange: greeting, optional credentials, request, reply.
// Lengths come from the bytes already recorded in seen, so the reads must stay in this order. A
// failed read ends the session, and the socket, owned by this coroutine, closes with it.
asio::awaitable<void> fakeSession(tcp::socket s, Script script, std::shared_ptr<SeenByProxy> seen) {
  if (script.silent) co_return co_await holdOpen(s);
  if (!co_await readInto(s, 2, seen->greeting)) co_return;
  // The second greeting byte counts the methods that follow. It is passed by value, so growing the
  // same vector inside readInto does not disturb it.
  if (!co_await readInto(s, seen->greeting[1], seen->greeting)) co_return;
  if (script.closeAfterGreeting) co_return;
  co_await asio::async_write(s, asio::buffer(script.methodReply), use_nothrow);
  // Credentials are expected just when the script picks method 2. A client that hangs up at that
  // choice makes the next read fail, which ends the session.
  if (script.methodReply.size() == 2 && script.methodReply[1] == 2) {
    if (!co_await readInto(s, 2, seen->auth)) co_return;
    // Reads the user name plus the one byte after it, the password length. For "alice" that is 5 +
    // 1 = 6 bytes, and the last of them then tells how much password to read.
    if (!co_await readInto(s, seen->auth[1] + 1, seen->auth)) co_return;
    if (!co_await readInto(s, seen->auth.back(), seen->auth)) co_return;
    co_await asio::async_write(s, asio::buffer(script.authReply), use_nothrow);
  }
  // Four header bytes and the first byte of the address, which for a name is its length. Five
  // bytes are enough to work out the size of the rest for each address type.
  if (!co_await readInto(s, 5, seen->request)) co_return;
  size_t rest = 0;
  switch (seen->request[3]) {
    case 1:
      // Four address bytes and two port bytes, less the address byte already read: 5 more, 10 in
      // all.
      rest = 4 + 2 - 1;
      break;
    case 4:
      rest = 16 + 2 - 1;
      break;
    case 3:
      // Here the fifth byte was the length, so the whole name is still to come. "Shop.Example"
      // gives 12 + 2 = 14 more bytes, 19 in all.
      rest = seen->request[4] + 2;
      break;
    default:
      co_return;
  }
  if (!co_await readInto(s, rest, seen->request)) co_return;
  co_await asio::async_write(s, asio::buffer(script.reply), use_nothrow);
  if (script.closeAfterReply) co_return;
  co_await holdOpen(s);
}

// Each session gets its own copy of the script but the same record.
asio::awaitable<void> fakeAcceptLoop(tcp::acceptor a, Script script, std::shared_ptr<SeenByProxy> seen) {
  for (;;) {
    auto [ec, s] = co_await a.async_accept(use_nothrow);
    if (ec) co_return;
    asio::co_spawn(a.get_executor(), fakeSession(std::move(s), script, seen), asio::detached);
  }
}

// The acceptor listens from its construction, so the returned address can be dialed at once: a
// connection waits in the backlog until io runs the accept loop.
std::string startFakeProxy(asio::io_context& io, Script script, std::shared_ptr<SeenByProxy> seen) {
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The port has to be read before the acceptor is moved into the coroutine on the next line.
  const std::string addr = "127.0.0.1:" + std::to_string(a.local_endpoint().port());
  asio::co_spawn(io, fakeAcceptLoop(std::move(a), std::move(script), std::move(seen)), asio::detached);
  return addr;
}

// Dials `target` through the proxy; the error text, or "" on success.
struct DialOutcome {
  // On success error stays empty and kind stays Generic, so kind says something only when ok is
  // false.
  bool ok = false;
  std::string error;
  ErrorKind kind = ErrorKind::Generic;
  Clock::duration took{};
};

// Runs one dial to its end on io, which also drives the fake proxy. The connection is dropped when
// the coroutine ends, so this suits tests that look at the outcome or the handshake bytes, not at
// relayed data.
DialOutcome dialThrough(asio::io_context& io, Socks5Config config, const std::string& target) {
  DialOutcome out;
  Socks5Dialer dialer(std::move(config));
  // The coroutine uses its captures through the lambda object, a temporary that lives until this
  // statement ends. It therefore must not run on after RunTask returns; the other tests that pass
  // a lambda this way rely on the same.
  bool finished = RunTask(io, [&]() -> asio::awaitable<void> {
    const auto start = Clock::now();
    auto conn = co_await dialer.Dial(io.get_executor(), target);
    out.took = Clock::now() - start;
    out.ok = conn.has_value();
    if (!conn) {
      out.error = conn.error().Message();
      out.kind = conn.error().Kind();
    }
  }());
  // An ASSERT needs a function returning void, so this records the failure and still returns the
  // outcome with its defaults.
  EXPECT_TRUE(finished) << "dial to " << target << " did not finish";
  return out;
}

// Writes `text` and reads the same number of bytes back.
asio::awaitable<std::string> roundTrip(tcp::socket& s, std::string text) {
  // text is a by-value parameter and so lives in the coroutine frame, which keeps the buffer valid
  // across the suspension even if the caller passed a temporary. Errors come back as text, so a
  // caller's comparison with the sent string fails and shows the reason.
  auto [wec, w] = co_await asio::async_write(s, asio::buffer(text), use_nothrow);
  if (wec) co_return "write failed: " + wec.message();
  std::string back(text.size(), '\0');
  auto [rec, r] = co_await asio::async_read(s, asio::buffer(back), use_nothrow);
  if (rec) co_return "read failed: " + rec.message();
  co_return back;
}

// ---------------------------------------------------------------------------
// Reply codes and the bytes of the exchange.

TEST(Socks5ReplyText, EveryCode) {
  // Codes 1 to 8 have names. 9 is the first without one and 255 the largest a byte holds; both
  // show the number in decimal.
  const struct {
    uint8_t code;
    const char* text;
  } kCases[] = {
      {1, "general SOCKS server failure"},
      {2, "connection not allowed by ruleset"},
      {3, "network unreachable"},
      {4, "host unreachable"},
      {5, "connection refused"},
      {6, "TTL expired"},
      {7, "command not supported"},
      {8, "address type not supported"},
      {9, "unknown error 9"},
      {255, "unknown error 255"},
  };
  for (const auto& c : kCases) EXPECT_EQ(Socks5ReplyText(c.code), c.text) << int(c.code);
}

// Method 2 is offered just when user and password are both set; with either one missing the client
// offers method 0 alone.
TEST(Socks5Wire, GreetingOffersExactlyOneMethod) {
  const struct {
    const char* name;
    std::string user, password;
    std::vector<uint8_t> greeting;
  } kCases[] = {
      {"no credentials", "", "", {5, 1, 0}},
      {"user and password", "alice", "secret", {5, 1, 2}},
      {"user without password", "alice", "", {5, 1, 0}},
      {"password without user", "", "secret", {5, 1, 0}},
  };
  for (const auto& c : kCases) {
    asio::io_context io;
    auto seen = std::make_shared<SeenByProxy>();
    Script script;
    // The proxy has to choose what was offered, or the client would end the dial with an error.
    if (c.greeting[2] == 2) script.methodReply = {5, 2};
    auto proxy = startFakeProxy(io, script, seen);
    // Nothing needs to listen on the destination: the fake proxy grants the request without
    // connecting anywhere.
    auto out = dialThrough(io, {.server = proxy, .user = c.user, .password = c.password}, "127.0.0.1:9");
    EXPECT_TRUE(out.ok) << c.name << ": " << out.error;
    EXPECT_EQ(seen->greeting, c.greeting) << c.name;
    if (c.greeting[2] == 2) {
      // Version 1, then user name and password, each behind its one-byte length.
      std::vector<uint8_t> auth{1, 5, 'a', 'l', 'i', 'c', 'e', 6, 's', 'e', 'c', 'r', 'e', 't'};
      EXPECT_EQ(seen->auth, auth) << c.name;
    } else {
      EXPECT_TRUE(seen->auth.empty()) << c.name;
    }
  }
}

TEST(Socks5Wire, ConnectRequestAddressTypes) {
  // Ports go high byte first: 443 is 0x01 0xbb. An IPv4-mapped IPv6 address goes out as plain
  // IPv4, type 1. Names, "localhost" included, are sent as type 3 with their letter case kept,
  // which leaves resolving them to the proxy.
  const struct {
    const char* target;
    std::vector<uint8_t> request;
  } kCases[] = {
      {"127.0.0.1:443", {5, 1, 0, 1, 127, 0, 0, 1, 0x01, 0xbb}},
      {"[2001:db8::1]:80", {5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}},
      {"[::ffff:192.0.2.7]:80", {5, 1, 0, 1, 192, 0, 2, 7, 0, 80}},
      {"Shop.Example:8080",
       {5, 1, 0, 3, 12, 'S', 'h', 'o', 'p', '.', 'E', 'x', 'a', 'm', 'p', 'l', 'e', 0x1f, 0x90}},
      {"localhost:1", {5, 1, 0, 3, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0, 1}},
  };
  for (const auto& c : kCases) {
    asio::io_context io;
    auto seen = std::make_shared<SeenByProxy>();
    auto proxy = startFakeProxy(io, Script{}, seen);
    auto out = dialThrough(io, {.server = proxy}, c.target);
    EXPECT_TRUE(out.ok) << c.target << ": " << out.error;
    EXPECT_EQ(seen->request, c.request) << c.target;
  }
}

TEST(Socks5Wire, BadDestinationsFailBeforeAnyByteIsSent) {
  // 65536 is one above the largest port, and 256 bytes one above what the single length byte of a
  // name can hold.
  const struct {
    std::string target;
    std::string error;
  } kCases[] = {
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"127.0.0.1:http", "address 127.0.0.1:http: invalid port"},
      {"127.0.0.1:65536", "address 127.0.0.1:65536: invalid port"},
      {":80", "address :80: missing host"},
      {std::string(256, 'a') + ":80", "host name of 256 bytes is too long"},
  };
  for (const auto& c : kCases) {
    asio::io_context io;
    auto seen = std::make_shared<SeenByProxy>();
    auto proxy = startFakeProxy(io, Script{}, seen);
    auto out = dialThrough(io, {.server = proxy}, c.target);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error, "socks connect tcp " + proxy + "->" + c.target + ": " + c.error);
    EXPECT_TRUE(seen->greeting.empty()) << c.target << ": " << seen->greeting.size();
  }
}

// ---------------------------------------------------------------------------
// Misbehaving proxies: each ends the dial with a clear error.

TEST(Socks5FakeProxy, EveryFailureHasItsText) {
  // A complete ten-byte reply with a zero address, so that the code is the sole thing wrong with
  // it.
  auto withReply = [](uint8_t code) {
    Script s;
    s.reply = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
    return s;
  };
  struct Case {
    const char* name;
    Script script;
    // Decides which method the client offers, and so what the same answer means: {5, 2} leads on
    // to the credentials when this is true and is a method not offered when false.
    bool credentials;
    std::string error;
  };
  // Each script departs from the defaults at the step it names. 'H' is 72, hence the version in
  // the garbage case. The reply cut short has 5 of its 10 bytes, so the client meets the end of
  // the stream inside the address.
  std::vector<Case> cases = {
      {"closes before choosing a method", Script{.closeAfterGreeting = true}, false,
       "reading method selection: unexpected EOF"},
      {"answers garbage", Script{.methodReply = {'H', 'T', 'T', 'P', '/', '1'}}, false,
       "unexpected protocol version 72"},
      {"accepts no method", Script{.methodReply = {5, 0xff}}, false, "no acceptable authentication methods"},
      {"selects user/password though none was offered", Script{.methodReply = {5, 2}}, false,
       "proxy selected authentication method 2, which was not offered"},
      {"selects no-auth though user/password was offered", Script{.methodReply = {5, 0}}, true,
       "proxy selected authentication method 0, which was not offered"},
      {"selects GSSAPI", Script{.methodReply = {5, 1}}, true,
       "proxy selected authentication method 1, which was not offered"},
      {"rejects the credentials", Script{.methodReply = {5, 2}, .authReply = {1, 1}}, true,
       "username/password authentication failed"},
      {"answers the credentials with another version", Script{.methodReply = {5, 2}, .authReply = {5, 0}},
       true, "unexpected authentication version 5"},
      {"closes during the reply", Script{.reply = {5, 0, 0, 1, 127}, .closeAfterReply = true}, false,
       "reading reply: unexpected EOF"},
      {"closes before the reply", Script{.reply = {}, .closeAfterReply = true}, false,
       "reading reply: unexpected EOF"},
      {"replies with another version", Script{.reply = {4, 90, 0, 1, 0, 0, 0, 0, 0, 0}}, false,
       "unexpected protocol version 4"},
      {"replies with an unknown address type", Script{.reply = {5, 0, 0, 9, 0, 0, 0, 0, 0, 0}}, false,
       "unknown address type 9"},
  };
  const char* kCodeTexts[] = {"general SOCKS server failure",
                              "connection not allowed by ruleset",
                              "network unreachable",
                              "host unreachable",
                              "connection refused",
                              "TTL expired",
                              "command not supported",
                              "address type not supported",
                              "unknown error 9"};
  // The texts start at code 1, so code 1 takes index 0 and code 9 the last entry.
  for (uint8_t code = 1; code <= 9; ++code)
    cases.push_back({"reply code", withReply(code), false, kCodeTexts[code - 1]});
  // 0x80 has the top bit set; read as a signed byte it would print as -128.
  cases.push_back({"reply code", withReply(0x80), false, "unknown error 128"});

  for (const auto& c : cases) {
    asio::io_context io;
    auto proxy = startFakeProxy(io, c.script, std::make_shared<SeenByProxy>());
    Socks5Config config{.server = proxy};
    // The comma keeps both assignments under the one condition.
    if (c.credentials) config.user = "alice", config.password = "secret";
    auto out = dialThrough(io, config, "127.0.0.1:9");
    EXPECT_FALSE(out.ok) << c.name;
    EXPECT_EQ(out.error, "socks connect tcp " + proxy + "->127.0.0.1:9: " + c.error) << c.name;
  }
}

TEST(Socks5FakeProxy, NoProxyListening) {
  asio::io_context io;
  const uint16_t port = support::FreePort();
  const std::string proxy = "127.0.0.1:" + std::to_string(port);
  auto out = dialThrough(io, {.server = proxy}, "127.0.0.1:9");
  // The proxy itself refuses here, so the dialer's own error is nested inside the SOCKS one.
  // RefusedDestinationGivesTheProxyReply shows the shorter text for a refusal behind the proxy.
  EXPECT_EQ(out.error, "socks connect tcp " + proxy + "->127.0.0.1:9: dial tcp " + proxy +
                           ": connect: connection refused");
}

TEST(Socks5FakeProxy, SilentProxyTimesOutAtTheHandshakeLimit) {
  asio::io_context io;
  auto proxy = startFakeProxy(io, Script{.silent = true}, std::make_shared<SeenByProxy>());
  auto out = dialThrough(io, {.server = proxy, .handshakeTimeout = 1s}, "127.0.0.1:9");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, "socks connect tcp " + proxy + "->127.0.0.1:9: i/o timeout");
  EXPECT_EQ(out.kind, ErrorKind::Timeout);
  // Slightly under the 1 s limit to allow for timer slack; a dial that failed at once would fall
  // below it.
  EXPECT_GE(out.took, 900ms);
  EXPECT_LT(out.took, 10s);
}

TEST(Socks5FakeProxy, ShorterConnectTimeoutOfTheCallerWins) {
  asio::io_context io;
  auto proxy = startFakeProxy(io, Script{.silent = true}, std::make_shared<SeenByProxy>());
  Socks5Dialer dialer({.server = proxy});  // the 60 s default
  std::string error;
  auto start = Clock::now();
  ASSERT_TRUE(RunTask(io, [&]() -> asio::awaitable<void> {
    const DialOptions opts{.connectTimeout = 1s};
    auto conn = co_await dialer.Dial(io.get_executor(), "127.0.0.1:9", opts);
    if (!conn) error = conn.error().Message();
  }()));
  EXPECT_EQ(error, "socks connect tcp " + proxy + "->127.0.0.1:9: i/o timeout");
  // Far above the caller's 1 s but well under the default of 60 s, so passing means that the
  // shorter limit ended the dial.
  EXPECT_LT(Clock::now() - start, 10s);
}

// ---------------------------------------------------------------------------
// A real danted.

class Socks5Danted : public ::testing::Test {
 protected:
  // The proxies and the user are made once and shared by the tests of this suite. The user has to
  // exist before the proxy that checks its password, and without a user withAuth_ stays null.
  static void SetUpTestSuite() {
    open_ = std::make_unique<Danted>();
    user_ = std::make_unique<TestUser>();
    if (user_->Ok()) withAuth_ = std::make_unique<Danted>(support::DantedOptions{.method = "username"});
  }
  static void TearDownTestSuite() {
    // The proxies go before the user whose account is then deleted.
    withAuth_.reset();
    open_.reset();
    user_.reset();
  }
  void SetUp() override { ASSERT_TRUE(open_->Ready()) << "danted did not start: " << open_->Log(); }

  // Needs root for useradd; the open proxy needs nothing.
  bool authReady() {
    // False means that the caller should skip. If the user exists but its proxy did not start, the
    // expectation below has already failed, so the test counts as failed and not as skipped.
    if (!user_->Ok()) return false;
    EXPECT_TRUE(withAuth_ && withAuth_->Ready()) << (withAuth_ ? withAuth_->Log() : "");
    return withAuth_ && withAuth_->Ready();
  }

  static inline std::unique_ptr<Danted> open_;
  static inline std::unique_ptr<Danted> withAuth_;
  static inline std::unique_ptr<TestUser> user_;
};

TEST_F(Socks5Danted, ConnectByAddressAndByName) {
  // The echo server and the client share this context, so RunTask drives both ends while danted
  // relays between them as a separate party.
  asio::io_context io;
  const std::string port = std::to_string(StartTcpEcho(io));
  Socks5Dialer dialer({.server = open_->Address()});
  EXPECT_EQ(dialer.GetKind(), Dialer::Kind::Socks5);
  for (const std::string& target : {"127.0.0.1:" + port, "localhost:" + port}) {
    std::string echoed, error;
    ASSERT_TRUE(RunTask(io, [&]() -> asio::awaitable<void> {
      auto conn = co_await dialer.Dial(io.get_executor(), target);
      if (!conn) {
        error = conn.error().Message();
        co_return;
      }
      echoed = co_await roundTrip(*conn, "hello through " + target);
    }()));
    EXPECT_EQ(error, "") << target;
    EXPECT_EQ(echoed, "hello through " + target);
  }
}

TEST_F(Socks5Danted, RefusedDestinationGivesTheProxyReply) {
  asio::io_context io;
  // Nothing listens on a port that was just found free, so danted's connect is refused and its
  // answer carries code 5.
  const std::string target = "127.0.0.1:" + std::to_string(support::FreePort());
  auto out = dialThrough(io, {.server = open_->Address()}, target);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, "socks connect tcp " + open_->Address() + "->" + target + ": connection refused");
}

TEST_F(Socks5Danted, UserPasswordAuthentication) {
  if (!authReady()) GTEST_SKIP() << "creating a system user needs root";
  asio::io_context io;
  const std::string target = "127.0.0.1:" + std::to_string(StartTcpEcho(io));
  const std::string where = "socks connect tcp " + withAuth_->Address() + "->" + target + ": ";
  // Wrong credentials get as far as the password check. Without a full pair the client offers
  // method 0 alone, which this proxy does not take, so those cases fail one step earlier with
  // another text.
  const struct {
    const char* name;
    std::string user, password;
    std::string error;
  } kCases[] = {
      {"right password", user_->Name(), user_->Password(), ""},
      {"wrong password", user_->Name(), "wrong", where + "username/password authentication failed"},
      {"unknown user", "vgnosuchuser", "x", where + "username/password authentication failed"},
      {"no credentials", "", "", where + "no acceptable authentication methods"},
      {"user without password", user_->Name(), "", where + "no acceptable authentication methods"},
  };
  for (const auto& c : kCases) {
    Socks5Dialer dialer({.server = withAuth_->Address(), .user = c.user, .password = c.password});
    std::string error, echoed;
    ASSERT_TRUE(RunTask(io, [&]() -> asio::awaitable<void> {
      auto conn = co_await dialer.Dial(io.get_executor(), target);
      if (!conn) {
        error = conn.error().Message();
        co_return;
      }
      echoed = co_await roundTrip(*conn, "authenticated");
    }()));
    EXPECT_EQ(error, c.error) << c.name;
    // After an expected failure there is no connection and echoed stays empty.
    if (c.error.empty()) {
      EXPECT_EQ(echoed, "authenticated") << c.name;
    }
  }
}

// A connection made through the proxy lives as long as its data flows: the
// handshake limit (1 s here) bounds only the way in.
TEST_F(Socks5Danted, HandshakeLimitDoesNotCutTheStream) {
  asio::io_context io;
  const std::string target = "127.0.0.1:" + std::to_string(StartTcpEcho(io));
  Socks5Dialer dialer({.server = open_->Address(), .handshakeTimeout = 1s});
  int rounds = 0;
  std::string failure;
  Clock::duration flowed{};
  ASSERT_TRUE(RunTask(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await dialer.Dial(io.get_executor(), target);
    if (!conn) {
      failure = conn.error().Message();
      co_return;
    }
    const auto start = Clock::now();
    asio::steady_timer pause(io);
    // Time ends this loop, not the cap: 100 rounds with pauses of 100 ms would take at least 10 s.
    while (Clock::now() - start < 3s && rounds < 100) {
      const std::string chunk = "chunk " + std::to_string(rounds);
      auto back = co_await roundTrip(*conn, chunk);
      if (back != chunk) {
        failure = "round " + std::to_string(rounds) + ": " + back;
        co_return;
      }
      ++rounds;
      pause.expires_after(100ms);
      co_await pause.async_wait(use_nothrow);
    }
    // Set just when the loop ran to its end; a failed round leaves it at zero, and the check below
    // fails too.
    flowed = Clock::now() - start;
  }()));
  EXPECT_EQ(failure, "");
  // Three times the handshake limit, so a timer left running after the dial would have cut the
  // stream. About 30 rounds fit into that time; asking for 10 leaves room for a slow machine.
  EXPECT_GE(flowed, 3s);
  EXPECT_GE(rounds, 10);
}

TEST_F(Socks5Danted, UDPAssociationExchangesDatagrams) {
  asio::io_context io;
  const std::string target = "127.0.0.1:" + std::to_string(StartUdpEcho(io));
  std::vector<std::string> replies;
  std::string error;
  ASSERT_TRUE(RunTask(io, [&]() -> asio::awaitable<void> {
    const Socks5Config config{.server = open_->Address(), .udpTimeout = 5s};
    auto assoc = co_await Socks5UDPAssociation::Open(io.get_executor(), config);
    if (!assoc) {
      error = assoc.error().Message();
      co_return;
    }
    // Two datagrams of different length, 14 and 23 bytes, go over one association, so the second
    // shows both that it can be used again and that the returned length follows each reply.
    for (std::string query : {"first datagram", "second, longer datagram"}) {
      std::array<uint8_t, 512> reply;
      auto n = co_await assoc->Exchange(
          target, std::span(reinterpret_cast<const uint8_t*>(query.data()), query.size()), reply);
      if (!n) {
        error = n.error().Message();
        co_return;
      }
      // reply is not terminated, so the string is built from the returned length.
      replies.emplace_back(reinterpret_cast<const char*>(reply.data()), *n);
    }
  }()));
  EXPECT_EQ(error, "");
  EXPECT_EQ(replies, (std::vector<std::string>{"first datagram", "second, longer datagram"}));
}

TEST_F(Socks5Danted, UDPAssociationWithAuthentication) {
  if (!authReady()) GTEST_SKIP() << "creating a system user needs root";
  asio::io_context io;
  const std::string target = "127.0.0.1:" + std::to_string(StartUdpEcho(io));
  std::string error, echoed;
  ASSERT_TRUE(RunTask(io, [&]() -> asio::awaitable<void> {
    // Unlike in the TCP tests, the credentials here serve to open the association; the datagrams
    // are exchanged afterwards.
    const Socks5Config config{
        .server = withAuth_->Address(), .user = user_->Name(), .password = user_->Password()};
    auto assoc = co_await Socks5UDPAssociation::Open(io.get_executor(), config);
    if (!assoc) {
      error = assoc.error().Message();
      co_return;
    }
    const std::string query = "authenticated datagram";
    std::array<uint8_t, 64> reply;
    auto n = co_await assoc->Exchange(
        target, std::span(reinterpret_cast<const uint8_t*>(query.data()), query.size()), reply);
    if (!n) {
      error = n.error().Message();
      co_return;
    }
    echoed.assign(reinterpret_cast<const char*>(reply.data()), *n);
  }()));
  EXPECT_EQ(error, "");
  EXPECT_EQ(echoed, "authenticated datagram");
}

TEST_F(Socks5Danted, UDPExchangeWithoutAnswerTimesOut) {
  asio::io_context io;
  // A UDP port nobody reads: bound here and never served.
  asio::ip::udp::socket deaf(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string target = "127.0.0.1:" + std::to_string(deaf.local_endpoint().port());
  std::string error;
  ErrorKind kind{};
  std::array<uint8_t, 64> tooSmall;
  std::string tooLongError;
  const uint16_t echo = StartUdpEcho(io);
  ASSERT_TRUE(RunTask(io, [&]() -> asio::awaitable<void> {
    const Socks5Config config{.server = open_->Address(), .udpTimeout = 1s};
    auto assoc = co_await Socks5UDPAssociation::Open(io.get_executor(), config);
    if (!assoc) {
      error = assoc.error().Message();
      co_return;
    }
    const std::array<uint8_t, 4> query{1, 2, 3, 4};
    std::array<uint8_t, 64> reply;
    // Runs into the 1 s udpTimeout. The next exchange uses the same association, so the test also
    // shows that a timeout leaves it usable.
    auto n = co_await assoc->Exchange(target, query, reply);
    if (!n) error = n.error().Message(), kind = n.error().Kind();
    // A reply longer than the caller's buffer is an error, not a cut.
    std::vector<uint8_t> big(100, 7);
    // The echo server returns all 100 bytes. The limit is the 10-byte span, not the 64-byte array
    // behind it, and the error text names that 10.
    auto m =
        co_await assoc->Exchange("127.0.0.1:" + std::to_string(echo), big, std::span(tooSmall).first(10));
    // Had the exchange succeeded, the text would stay empty and the last comparison would fail.
    if (!m) tooLongError = m.error().Message();
  }()));
  EXPECT_EQ(error, "socks udp exchange with " + target + ": i/o timeout");
  EXPECT_EQ(kind, ErrorKind::Timeout);
  EXPECT_EQ(tooLongError,
            "socks udp exchange with 127.0.0.1:" + std::to_string(echo) + ": reply does not fit in 10 bytes");
}

}  // namespace
}  // namespace veilgate::net
