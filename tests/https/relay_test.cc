// The HTTPS relay end to end, in process: its listeners run on an
// io_context with one thread, as each of the service's loops has; origins listen on 127.0.0.2 on the port the
// relay listens on at 127.0.0.1 (the relay dials the port the client arrived
// on); names resolve through a table-driven upstream resolver; clients are
// curl, openssl s_client and raw sockets sending ClientHellos captured from
// real clients.
#include "https/relay.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "acl/acl.h"
#include "conf/config.h"
#include "dns/client.h"
#include "metrics/metrics.h"
#include "net/buffer_pool.h"
#include "net/client_hello.h"
#include "net/dialer.h"
#include "net/hello_reader.h"
#include "net/pipe_pool.h"
#include "net/pump.h"
#include "relay_peers.h"
#include "service/service.h"
#include "support/log_capture.h"
#include "support/peers.h"
#include "support/wait.h"

namespace veilgate::https {
namespace {

namespace asio = boost::asio;
using namespace testing;  // veilgate::https::testing: the peers
using net::BufferPool;
using net::GetHostname;
using net::helloBytesNeeded;
using net::HelloState;
using net::kMaxHelloBytes;
using net::LoopPipes;
using net::PipePool;
using net::RelayModeCounts;
using net::RelayModeCountsForTest;
using ::testing::HasSubstr;

net::IP ip(const char* text) { return *net::IP::Parse(text); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// ---- ClientHellos -------------------------------------------------------------

Bytes be16(size_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A minimal TLS 1.2 ClientHello naming `name`: enough for the relay to
// route it, never answered by a real server.
Bytes syntheticHello(std::string_view name) {
  const Bytes host(name.begin(), name.end());
  const Bytes entry = cat({{0}, be16(host.size()), host});
  const Bytes sni = cat({be16(0), be16(entry.size() + 2), be16(entry.size()), entry});
  Bytes random(32, 7);
  const Bytes body = cat({{3, 3}, random, {0}, be16(2), {0xc0, 0x2f}, {1, 0}, be16(sni.size()), sni});
  const Bytes message =
      cat({{1, uint8_t(body.size() >> 16), uint8_t(body.size() >> 8), uint8_t(body.size())}, body});
  return cat({{22, 3, 1}, be16(message.size()), message});
}

// ---- a bulk stream both sides can hash ---------------------------------------

struct Stream {
  explicit Stream(uint64_t seed) : state(seed) {}
  void Fill(std::span<uint8_t> out) {
    for (size_t i = 0; i + 8 <= out.size(); i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      std::memcpy(out.data() + i, &state, 8);
    }
  }
  uint64_t state;
};

struct Fnv {
  void Add(std::span<const uint8_t> b) {
    for (uint8_t c : b) h = (h ^ c) * 1099511628211ULL;
  }
  uint64_t h = 14695981039346656037ULL;
};

// Sends `total` bytes of the stream seeded with `seed` (only hashes them
// when fd is -1); returns their hash, 0 when the send failed.
uint64_t sendStream(int fd, uint64_t seed, size_t total) {
  Stream s(seed);
  Fnv hash;
  std::vector<uint8_t> chunk(64 * 1024);
  for (size_t sent = 0; sent < total;) {
    s.Fill(chunk);
    const size_t n = std::min(chunk.size(), total - sent);
    hash.Add(std::span(chunk).first(n));
    for (size_t at = 0; fd >= 0 && at < n;) {
      ssize_t w = ::send(fd, chunk.data() + at, n - at, MSG_NOSIGNAL);
      if (w <= 0) return 0;
      at += static_cast<size_t>(w);
    }
    sent += n;
  }
  return hash.h;
}

// Receives `total` bytes; their hash, or 0 when fewer came.
uint64_t receiveStream(int fd, size_t total) {
  Fnv hash;
  std::vector<uint8_t> buf(64 * 1024);
  size_t got = 0;
  while (got < total) {
    ssize_t r = ::recv(fd, buf.data(), std::min(buf.size(), total - got), 0);
    if (r <= 0) return 0;
    hash.Add(std::span(buf).first(static_cast<size_t>(r)));
    got += static_cast<size_t>(r);
  }
  return hash.h;
}

// ---- access-control lists with a fixed answer ---------------------------------

// Two constructors rather than one taking an optional endpoint: g++ 12
// reports moving an empty optional endpoint as a read of uninitialized bytes.
class FixedList final : public acl::ACL {
 public:
  explicit FixedList(acl::Decision decision, bool fail = false) : decision_(decision), fail_(fail) {}
  FixedList(acl::Decision decision, acl::Endpoint dst) : decision_(decision), dst_(std::move(dst)) {}
  Status ConfigAndStart(const log::Logger&, const conf::Tree&) override { return Ok(); }
  Status Decide(acl::ConnInfo& info) override {
    if (fail_) return Fail("list cannot decide");
    info.Decision = decision_;
    if (dst_) info.DstIP = *dst_;
    return Ok();
  }
  std::string_view Name() const override { return "fixed"; }
  uint64_t Priority() const override { return 0; }
  void Stop() override {}

 private:
  acl::Decision decision_;
  std::optional<acl::Endpoint> dst_;
  bool fail_ = false;
};

// ---- the fixture --------------------------------------------------------------

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetMinLevel(log::Level::Debug);
    resolver_ = std::make_shared<TableResolver>();
    resolver_->Set("shop.example.test", ip("127.0.0.2"));
    resolver_->Set("other.example.test", ip("127.0.0.2"));
    auto client = std::make_shared<dns::DNSClient>();
    client->Resolver = resolver_;
    client->C = &config_;
    service_.DNSClient = client;
    service_.Dialer = std::make_shared<net::DirectDialer>();
    config_.AllowConnToLocal = true;
    config_.PreferredVersion = "ipv4only";
    service_.ReceivedHTTPS = metrics::GetOrRegisterCounter(metrics::kHTTPSRequestsReceived);
    service_.ProxiedHTTPS = metrics::GetOrRegisterCounter(metrics::kHTTPSRequestsProxied);
  }

  void TearDown() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    if (HasFailure() || std::getenv("VG_SHOW_LOG"))
      std::fprintf(stderr, "relay log:\n%s", log_.Text().c_str());
  }

  // The event loop starts with the first listener: tests change config_
  // before that, never while connections read it.
  void startLoop() {
    if (!threads_.empty()) return;
    // One thread, as each of the service's loops has: the relay counts on it.
    threads_.emplace_back([this] { io_.run(); });
  }

  Result<uint16_t> listen(uint16_t port, RelayOptions options = {}) {
    auto started = StartHTTPS(io_, service_, "127.0.0.1:" + std::to_string(port), logger_, options);
    startLoop();
    return started;
  }

  // A raw origin on 127.0.0.2 and a relay listener on the same port of
  // 127.0.0.1; a port taken by someone else meanwhile is given up for another.
  std::unique_ptr<RawOrigin> originBehindRelay(RawOrigin::Session session, RelayOptions options = {}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto origin = std::make_unique<RawOrigin>(session);
      if (origin->Ok() && listen(origin->Port(), options)) return origin;
    }
    ADD_FAILURE() << "no port free on both 127.0.0.1 and 127.0.0.2";
    return nullptr;
  }

  // An openssl s_server with a certificate for the test names on 127.0.0.2,
  // behind a relay listener on the same port of 127.0.0.1.
  struct TLSOrigin {
    uint16_t port = 0;
    std::unique_ptr<Child> server;
  };
  TLSOrigin tlsOriginBehindRelay() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const uint16_t port = FreePort("127.0.0.2");
      if (!listen(port)) continue;
      const std::string accept = "127.0.0.2:" + std::to_string(port);
      auto server = std::make_unique<Child>(
          std::vector<std::string>{"openssl", "s_server", "-accept", accept, "-cert", cert(), "-key",
                                   dir_ / "key.pem", "-www", "-quiet"},
          dir_ / ("s_server." + std::to_string(port)));
      if (support::WaitUntil([&] { return Conn::Dial("127.0.0.2", port).Ok(); }, 4s, 20ms))
        return {port, std::move(server)};
    }
    ADD_FAILURE() << "openssl s_server did not start";
    return {};
  }

  // A self-signed certificate for the test names, made once per test.
  std::string cert() {
    const std::string path = dir_ / "cert.pem";
    if (!std::filesystem::exists(path)) {
      RunQuiet(
          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
          "/CN=shop.example.test -addext subjectAltName=DNS:shop.example.test,DNS:other.example.test "
          "-keyout " +
          (dir_ / "key.pem") + " -out " + path);
    }
    return path;
  }

  // Sends `hello` and expects the relay to close without sending a byte.
  void expectClosedWithoutAByte(uint16_t port, const Bytes& hello) {
    Conn c = Conn::Dial("127.0.0.1", port);
    ASSERT_TRUE(c.Ok());
    ASSERT_TRUE(c.SendAll(hello));
    auto rest = c.ReadToEnd();
    EXPECT_TRUE(rest.eof);
    EXPECT_TRUE(rest.bytes.empty()) << rest.bytes.size() << " bytes sent to a refused client";
  }

  support::LogCapture log_{
      support::Levels::All};  // first in, last out: connection threads log until the loop has stopped
  TempDir dir_;
  log::Logger logger_;
  std::shared_ptr<TableResolver> resolver_;
  conf::Config config_;  // outlives the loop, whose pending connections read it
  service::Service service_{config_};
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

// ---- relaying real TLS ---------------------------------------------------------

// Two listeners on two ports, each relaying to the origin on its own port:
// curl and openssl s_client complete real handshakes with the origins and
// read their pages, which name the address each origin accepted on.
TEST_F(RelayTest, CurlAndOpenSSLReachTheOriginOnTheirOwnPort) {
  const int64_t received = service_.ReceivedHTTPS->Value();
  const int64_t proxied = service_.ProxiedHTTPS->Value();
  TLSOrigin first = tlsOriginBehindRelay();
  TLSOrigin second = tlsOriginBehindRelay();
  ASSERT_TRUE(first.server && second.server);
  const std::string p1 = std::to_string(first.port), p2 = std::to_string(second.port);

  Child curl({"curl", "-sS", "--max-time", "15", "--resolve", "shop.example.test:" + p1 + ":127.0.0.1",
              "--cacert", cert(), "https://shop.example.test:" + p1 + "/"},
             dir_ / "curl.out");
  EXPECT_EQ(curl.Wait(), 0) << ReadText(dir_ / "curl.out.err");
  EXPECT_THAT(ReadText(dir_ / "curl.out"), HasSubstr("s_server -accept 127.0.0.2:" + p1 + " "));

  std::ofstream(dir_ / "request") << "GET / HTTP/1.0\r\n\r\n";
  Child sclient({"openssl", "s_client", "-connect", "127.0.0.1:" + p2, "-servername", "other.example.test",
                 "-CAfile", cert(), "-verify_return_error", "-ign_eof"},
                dir_ / "s_client.out", dir_ / "request");
  EXPECT_EQ(sclient.Wait(), 0) << ReadText(dir_ / "s_client.out.err");
  const std::string page = ReadText(dir_ / "s_client.out");
  EXPECT_THAT(page, HasSubstr("Verify return code: 0 (ok)"));
  EXPECT_THAT(page, HasSubstr("s_server -accept 127.0.0.2:" + p2 + " "));

  EXPECT_FALSE(log_.WaitForLine("INF", "listening https on 127.0.0.1:" + p1,
                                {"listener=127.0.0.1:" + p1, "service=https"})
                   .empty());
  EXPECT_FALSE(log_.WaitForLine("DBG", "connection request accepted",
                                {"dstip=127.0.0.2", "sni=shop.example.test",
                                 "srcip=127.0.0.1:", "listener=127.0.0.1:" + p1})
                   .empty());
  EXPECT_FALSE(log_.WaitForLine("DBG", "connection request accepted", {"sni=other.example.test"}).empty());
  EXPECT_EQ(service_.ReceivedHTTPS->Value() - received, 2);
  EXPECT_EQ(service_.ProxiedHTTPS->Value() - proxied, 2);
}

// ---- the ClientHello phase -----------------------------------------------------

// A session that checks the first bytes against `expected` and answers with
// "intact" or "damaged".
RawOrigin::Session checkHello(Bytes expected) {
  return [expected](Conn& c) {
    Bytes got = c.ReadN(expected.size());
    c.SendAll(got == expected ? "intact" : "damaged");
  };
}

struct PiecesCase {
  const char* name;
  const char* fixture;
  std::vector<size_t> cuts;  // offsets where the client pauses
};

const PiecesCase kPiecesCases[] = {
    {"record header cut, then mid-message", "openssl_tls13.bin", {3, 60}},
    {"1.9 KB hello, server_name in the last piece", "large_padded.bin", {700, 1400}},
    {"two records, cut at the second record header", "large_two_records.bin", {900, 1405}},
    {"two records, second header itself cut", "large_two_records.bin", {2, 1407}},
    {"curl's hello", "curl.bin", {100, 400}},
};

TEST_F(RelayTest, ClientHelloInThreePiecesReachesTheOriginIntact) {
  for (const auto& tc : kPiecesCases) {
    SCOPED_TRACE(tc.name);
    const Bytes hello = Fixture(tc.fixture);
    ASSERT_FALSE(hello.empty());
    auto origin = originBehindRelay(checkHello(hello));
    ASSERT_TRUE(origin);
    Conn c = Conn::Dial("127.0.0.1", origin->Port());
    ASSERT_TRUE(c.Ok());
    size_t at = 0;
    for (size_t cut : tc.cuts) {
      ASSERT_TRUE(c.SendAll(std::span(hello).subspan(at, cut - at)));
      at = cut;
      std::this_thread::sleep_for(150ms);  // pieces apart in time are the behaviour under test
    }
    ASSERT_TRUE(c.SendAll(std::span(hello).subspan(at)));
    EXPECT_EQ(text(c.ReadN(6)), "intact");
    EXPECT_EQ(origin->Accepted(), 1);
  }
}

// The hello and what the client sent right behind it reach the origin in
// order, whatever the first read happened to take in.
TEST_F(RelayTest, BytesBehindTheHelloFollowIt) {
  const Bytes hello = Fixture("large_two_records.bin");
  const Bytes both = cat({hello, Bytes{'G', 'E', 'T'}});
  auto origin = originBehindRelay(checkHello(both));
  ASSERT_TRUE(origin);
  Conn c = Conn::Dial("127.0.0.1", origin->Port());
  ASSERT_TRUE(c.SendAll(both));
  EXPECT_EQ(text(c.ReadN(6)), "intact");
}

TEST_F(RelayTest, SilentClientIsDroppedAtTheDeadline) {
  const int64_t received = service_.ReceivedHTTPS->Value();
  const int64_t proxied = service_.ProxiedHTTPS->Value();
  auto origin = originBehindRelay([](Conn&) {}, RelayOptions{.helloTimeout = 500ms});
  ASSERT_TRUE(origin);
  expectClosedWithoutAByte(origin->Port(), {});
  EXPECT_FALSE(log_.WaitForLine("ERR", "failed to read from connection", {"error=", "i/o timeout"}).empty());
  EXPECT_EQ(service_.ReceivedHTTPS->Value() - received, 1);
  EXPECT_EQ(service_.ProxiedHTTPS->Value() - proxied, 0);
  EXPECT_EQ(origin->Accepted(), 0);
}

// The deadline bounds the whole ClientHello phase: a client trickling one
// byte at a time (which would take half a minute) is still cut off.
TEST_F(RelayTest, TricklingClientGetsOneDeadlineForTheWholeHello) {
  auto origin = originBehindRelay([](Conn&) {}, RelayOptions{.helloTimeout = 500ms});
  ASSERT_TRUE(origin);
  const Bytes hello = Fixture("openssl_tls13.bin");
  Conn c = Conn::Dial("127.0.0.1", origin->Port());
  ASSERT_TRUE(c.Ok());
  size_t sent = 0;
  bool closed = false;
  while (sent < hello.size() && !closed) {
    if (!c.SendAll(std::span(hello).subspan(sent, 1))) break;
    ++sent;
    pollfd p{c.Fd(), POLLIN, 0};
    closed = ::poll(&p, 1, 100) > 0;  // readable: the relay closed it
  }
  EXPECT_LT(sent, hello.size());
  EXPECT_FALSE(log_.WaitForLine("ERR", "failed to read from connection", {"i/o timeout"}).empty());
  EXPECT_EQ(origin->Accepted(), 0);
}

TEST_F(RelayTest, ClientClosingMidHelloIsAReadFailure) {
  auto origin = originBehindRelay([](Conn&) {});
  ASSERT_TRUE(origin);
  {
    Conn c = Conn::Dial("127.0.0.1", origin->Port());
    const Bytes hello = Fixture("large_padded.bin");
    ASSERT_TRUE(c.SendAll(std::span(hello).first(1000)));
  }
  EXPECT_FALSE(log_.WaitForLine("ERR", "failed to read from connection", {"error=EOF"}).empty());
  EXPECT_EQ(origin->Accepted(), 0);
}

// A listener on IPv6 loopback relays to the IPv4 origin its name resolves
// to, on the same port; the client's address is written in brackets.
TEST_F(RelayTest, IPv6ClientIsRelayedAndLoggedInBrackets) {
  const Bytes hello = Fixture("openssl_tls13.bin");
  auto origin = std::make_unique<RawOrigin>(checkHello(hello));
  ASSERT_TRUE(origin->Ok());
  auto port = StartHTTPS(io_, service_, "[::1]:" + std::to_string(origin->Port()), logger_);
  if (!port) GTEST_SKIP() << "no IPv6 loopback: " << port.error().Message();
  startLoop();
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(*port);
  a.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  SetTimeouts(fd, 20s);
  Conn c(fd);
  ASSERT_TRUE(c.SendAll(hello));
  EXPECT_EQ(text(c.ReadN(6)), "intact");
  EXPECT_FALSE(
      log_.WaitForLine("DBG", "connection request accepted",
                       {"srcip=[::1]:", "dstip=127.0.0.2", "listener=[::1]:" + std::to_string(*port)})
          .empty())
      << log_.Text();
}

// ---- refusals: nothing is sent, nothing is dialled ------------------------------

struct RefusedNameCase {
  const char* name;
  Bytes hello;
  std::string line;  // the warn-level message
};

TEST_F(RelayTest, InvalidNamesAreClosedWithoutAByte) {
  const RefusedNameCase cases[] = {
      {"localhost", syntheticHello("localhost"), "Invalid SNI: localhost"},
      {"trailing dot", syntheticHello("shop.example.test."), "Invalid SNI: shop.example.test."},
      {"capitals in the last label (openssl)", Fixture("openssl_capitals.bin"),
       "Invalid SNI: Shop.Example.TEST"},
      {"digit in the last label", syntheticHello("shop.example.t3st"), "Invalid SNI: shop.example.t3st"},
  };
  auto origin = originBehindRelay([](Conn&) {});
  ASSERT_TRUE(origin);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    expectClosedWithoutAByte(origin->Port(), tc.hello);
    EXPECT_FALSE(log_.WaitForLine("WRN", tc.line).empty()) << log_.Text();
  }
  EXPECT_EQ(origin->Accepted(), 0);
  EXPECT_EQ(resolver_->Queries(), 0);
}

TEST_F(RelayTest, NotAClientHelloIsClosedWithoutAByte) {
  auto origin = originBehindRelay([](Conn&) {});
  ASSERT_TRUE(origin);
  const std::string request = "GET / HTTP/1.1\r\nHost: shop.example.test\r\n\r\n";
  expectClosedWithoutAByte(origin->Port(), Bytes(request.begin(), request.end()));
  EXPECT_FALSE(
      log_.WaitForLine("ERR", "failed to extract SNI", {"error=\"doesn't look like a TLS Client Hello\""})
          .empty())
      << log_.Text();
  expectClosedWithoutAByte(origin->Port(), Fixture("openssl_ip_no_sni.bin"));
  EXPECT_FALSE(log_.WaitForLine("ERR", "failed to extract SNI", {"without finding an SN block"}).empty())
      << log_.Text();
  EXPECT_EQ(origin->Accepted(), 0);
}

// Self, loopback and private destinations are refused before any dial
// unless local destinations are allowed.
TEST_F(RelayTest, LocalDestinationsAreRefusedUnlessAllowed) {
  config_.AllowConnToLocal = false;
  config_.PublicIPv4 = "198.51.100.7";
  const std::pair<const char*, const char*> cases[] = {
      {"loopback.example.test", "127.0.0.2"},
      {"private.example.test", "10.0.0.5"},
      {"self.example.test", "198.51.100.7"},
  };
  for (const auto& [name, address] : cases) resolver_->Set(name, ip(address));
  auto origin = originBehindRelay([](Conn&) {});
  ASSERT_TRUE(origin);
  const int64_t proxied = service_.ProxiedHTTPS->Value();
  for (const auto& [name, address] : cases) {
    SCOPED_TRACE(name);
    expectClosedWithoutAByte(origin->Port(), syntheticHello(name));
    EXPECT_FALSE(log_.WaitForLine("INF", "connection to private IP or self ignored").empty());
  }
  EXPECT_EQ(origin->Accepted(), 0);
  EXPECT_EQ(service_.ProxiedHTTPS->Value() - proxied, 0);
}

TEST_F(RelayTest, UnresolvableNameIsClosedWithoutAByte) {
  auto origin = originBehindRelay([](Conn&) {});
  ASSERT_TRUE(origin);
  expectClosedWithoutAByte(origin->Port(), syntheticHello("nowhere.example.test"));
  EXPECT_FALSE(
      log_.WaitForLine("WRN", "failed to resolve domain", {"sni=nowhere.example.test", "error="}).empty())
      << log_.Text();
}

struct DecisionCase {
  const char* name;
  std::shared_ptr<acl::ACL> list;
  const char* level;
  std::string message;
  std::vector<std::string> parts;
};

TEST_F(RelayTest, DecisionsThatEndTheConnection) {
  const DecisionCase cases[] = {
      {"Reject", std::make_shared<FixedList>(acl::kReject), "WRN", "ACL rejection srcip=127.0.0.1:", {}},
      {"OriginIP",
       std::make_shared<FixedList>(acl::kOriginIP),
       "WRN",
       "connection request rejected since it's not allowed as per ACL.. resetting TCP",
       {"sni=shop.example.test", "srcip=127.0.0.1:"}},
      {"list failure",
       std::make_shared<FixedList>(acl::kAccept, true),
       "ERR",
       "ACL decision failed",
       {"error=\"list cannot decide\""}},
  };
  // One relay per case: the chain is part of the configuration, fixed before
  // the loop runs.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    service::Service service = service_;
    service.ACL = {tc.list};
    asio::io_context io;
    auto origin = std::make_unique<RawOrigin>([](Conn&) {});
    auto port = StartHTTPS(io, service, "127.0.0.1:" + std::to_string(origin->Port()), logger_);
    ASSERT_TRUE(port) << port.error().Message();
    std::thread loop([&] { io.run(); });
    expectClosedWithoutAByte(*port, Fixture("openssl_tls13.bin"));
    EXPECT_FALSE(log_.WaitForLine(tc.level, tc.message, tc.parts).empty()) << log_.Text();
    io.stop();
    loop.join();
    EXPECT_EQ(origin->Accepted(), 0);
  }
}

// ---- the copy loop -------------------------------------------------------------

// The origin's last answer and its end of stream arrive together; the client
// ends its side once it has the answer. Both directions have then ended,
// and the relay closes the client at once, whoever the end came with.
TEST_F(RelayTest, AnEndOfStreamThatCameWithTheLastBytesEndsTheDirection) {
  const Bytes hello = Fixture("curl.bin");
  const Bytes answer{'b', 'y', 'e'};
  for (int i = 0; i < 3; ++i) {
    auto origin = originBehindRelay([&](Conn& c) {
      if (c.ReadN(hello.size()) != hello) return;
      c.SendAll(answer);  // the session's end closes the connection right behind it
    });
    ASSERT_TRUE(origin);
    Conn c = Conn::Dial("127.0.0.1", origin->Port());
    ASSERT_TRUE(c.SendAll(hello));
    EXPECT_EQ(c.ReadN(answer.size()), answer);
    c.ShutdownWrite();
    auto rest = c.ReadToEnd();
    EXPECT_TRUE(rest.eof) << "the relay kept the client after both sides had ended";
    EXPECT_TRUE(rest.bytes.empty());
  }
}

// The client half-closes after its request: the relay does not pass that on,
// and keeps copying the origin's answer until the origin closes.
TEST_F(RelayTest, HalfCloseKeepsTheOtherDirectionGoing) {
  const Bytes hello = Fixture("curl.bin");
  const Bytes request = cat({hello, Bytes{'r', 'e', 'q'}});
  constexpr size_t kAnswer = 1 << 20;
  std::atomic<bool> sawEOF{false};
  auto origin = originBehindRelay([&](Conn& c) {
    if (c.ReadN(request.size()) != request) return;
    // The client's end of stream is not passed on.
    SetTimeouts(c.Fd(), 300ms);
    uint8_t b;
    sawEOF = ::recv(c.Fd(), &b, 1, 0) == 0;
    SetTimeouts(c.Fd(), 20s);
    sendStream(c.Fd(), 42, kAnswer);
  });
  ASSERT_TRUE(origin);
  Conn c = Conn::Dial("127.0.0.1", origin->Port());
  ASSERT_TRUE(c.SendAll(request));
  c.ShutdownWrite();
  EXPECT_EQ(receiveStream(c.Fd(), kAnswer), sendStream(-1, 42, kAnswer));
  // Both directions have ended: the relay closes the client.
  auto rest = c.ReadToEnd();
  EXPECT_TRUE(rest.eof);
  EXPECT_TRUE(rest.bytes.empty());
  EXPECT_FALSE(sawEOF);
}

// A bulk transfer in both directions at once, through splice(2).
TEST_F(RelayTest, HundredMebibytesBothWaysThroughSplice) {
  constexpr size_t kTotal = 100u << 20;
  const Bytes hello = Fixture("large_padded.bin");
  const RelayModeCounts before = RelayModeCountsForTest();
  std::atomic<uint64_t> originSent{0}, originGot{0};
  auto origin = originBehindRelay([&](Conn& c) {
    if (c.ReadN(hello.size()) != hello) return;
    std::thread sender([&] { originSent = sendStream(c.Fd(), 2, kTotal); });
    originGot = receiveStream(c.Fd(), kTotal);
    sender.join();
  });
  ASSERT_TRUE(origin);
  Conn c = Conn::Dial("127.0.0.1", origin->Port());
  ASSERT_TRUE(c.SendAll(hello));
  uint64_t clientSent = 0;
  std::thread sender([&] { clientSent = sendStream(c.Fd(), 1, kTotal); });
  const uint64_t clientGot = receiveStream(c.Fd(), kTotal);
  sender.join();
  c = Conn();
  origin.reset();  // joins the session

  EXPECT_NE(clientSent, 0u);
  EXPECT_EQ(clientSent, originGot.load());
  EXPECT_NE(originSent.load(), 0u);
  EXPECT_EQ(originSent.load(), clientGot);
  const RelayModeCounts after = RelayModeCountsForTest();
  EXPECT_GE(after.spliced - before.spliced, 2u);
  EXPECT_EQ(after.buffered - before.buffered, 0u);
}

TEST_F(RelayTest, BufferedCopyWhenSpliceIsOff) {
  constexpr size_t kTotal = 8u << 20;
  const Bytes hello = Fixture("curl.bin");
  const RelayModeCounts before = RelayModeCountsForTest();
  std::atomic<uint64_t> originSent{0}, originGot{0};
  auto origin = originBehindRelay(
      [&](Conn& c) {
        if (c.ReadN(hello.size()) != hello) return;
        std::thread sender([&] { originSent = sendStream(c.Fd(), 4, kTotal); });
        originGot = receiveStream(c.Fd(), kTotal);
        sender.join();
      },
      RelayOptions{.splice = false});
  ASSERT_TRUE(origin);
  Conn c = Conn::Dial("127.0.0.1", origin->Port());
  ASSERT_TRUE(c.SendAll(hello));
  uint64_t clientSent = 0;
  std::thread sender([&] { clientSent = sendStream(c.Fd(), 3, kTotal); });
  const uint64_t clientGot = receiveStream(c.Fd(), kTotal);
  sender.join();
  c = Conn();
  origin.reset();

  EXPECT_EQ(clientSent, originGot.load());
  EXPECT_EQ(originSent.load(), clientGot);
  EXPECT_NE(clientGot, 0u);
  const RelayModeCounts after = RelayModeCountsForTest();
  EXPECT_EQ(after.buffered - before.buffered, 2u);
}

// ---- where the relay dials -------------------------------------------------------

// An override to a loopback destination is dialled directly (the SOCKS5
// upstream here is a closed port, so going through it would fail), with no
// resolution and no local-address check.
TEST_F(RelayTest, OverrideToLoopbackGoesDirectEvenWithASocks5Upstream) {
  RawOrigin origin(
      [](Conn& c) {
        c.ReadN(Fixture("openssl_tls13.bin").size());
        c.SendAll("override ok");
      },
      "127.0.0.1");
  ASSERT_TRUE(origin.Ok());
  service_.Dialer = std::make_shared<net::Socks5Dialer>(
      net::Socks5Config{.server = "127.0.0.1:" + std::to_string(FreePort("127.0.0.1"))});
  config_.AllowConnToLocal = false;
  service_.ACL = {std::make_shared<FixedList>(acl::kOverride, acl::Endpoint{ip("127.0.0.1"), origin.Port()})};
  auto port = listen(0);
  ASSERT_TRUE(port);
  Conn c = Conn::Dial("127.0.0.1", *port);
  ASSERT_TRUE(c.SendAll(Fixture("openssl_tls13.bin")));
  EXPECT_EQ(text(c.ReadN(11)), "override ok");
  EXPECT_FALSE(log_.WaitForLine("DBG", "overriding destination with 127.0.0.1:" +
                                           std::to_string(origin.Port()) + " as per override ACL")
                   .empty());
  EXPECT_EQ(resolver_->Queries(), 0);
}

// A destination that is not loopback goes through the SOCKS5 upstream: a
// real danted, which refuses that network by rule, so nothing leaves loopback.
TEST_F(RelayTest, NonLoopbackDestinationGoesThroughTheSocks5Upstream) {
  support::Danted danted({.passTo = "127.0.0.0/8", .blocked = "192.0.2.0/24", .udp = false});
  if (!danted.Ready()) GTEST_SKIP() << "danted did not start: " << danted.Log();
  service_.Dialer = std::make_shared<net::Socks5Dialer>(net::Socks5Config{.server = danted.Address()});
  resolver_->Set("far.example.test", ip("192.0.2.10"));
  auto port = listen(0);
  ASSERT_TRUE(port);
  expectClosedWithoutAByte(*port, syntheticHello("far.example.test"));
  const std::string target = "192.0.2.10:" + std::to_string(*port);
  EXPECT_FALSE(log_.WaitForLine("INF", "could not connect to target with error: socks connect tcp " +
                                           danted.Address() + "->" + target)
                   .empty())
      << log_.Text();
  EXPECT_THAT(danted.Log(), HasSubstr("192.0.2.10." + std::to_string(*port)));
}

struct DialCase {
  const char* name;
  bool socks5;
  const char* dst;
  bool direct;
};

TEST(DialChoice, LoopbackNeverGoesThroughTheSocks5Upstream) {
  const DialCase cases[] = {
      {"direct dialer, public", false, "192.0.2.1", true},
      {"direct dialer, IPv6", false, "2001:db8::1", true},
      {"socks5, public IPv4", true, "192.0.2.1", false},
      {"socks5, public IPv6", true, "2001:db8::1", false},
      {"socks5, private", true, "10.0.0.5", false},
      {"socks5, 127.0.0.1", true, "127.0.0.1", true},
      {"socks5, 127.255.0.9", true, "127.255.0.9", true},
      {"socks5, ::1", true, "::1", true},
      {"socks5, IPv4-mapped loopback", true, "::ffff:127.0.0.1", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    conf::Config config;
    service::Service service{config};
    if (tc.socks5)
      service.Dialer = std::make_shared<net::Socks5Dialer>(net::Socks5Config{.server = "127.0.0.1:1080"});
    else
      service.Dialer = std::make_shared<net::DirectDialer>();
    EXPECT_EQ(detail::dialsDirect(service, ip(tc.dst)), tc.direct);
  }
}

// ---- the listener ------------------------------------------------------------------

TEST_F(RelayTest, ListenFailureIsReturned) {
  const int fd = ListenOn("127.0.0.1", 0);
  ASSERT_GE(fd, 0);
  const std::string address = "127.0.0.1:" + std::to_string(LocalPort(fd));
  auto started = StartHTTPS(io_, service_, address, logger_);
  ::close(fd);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), "listen tcp " + address + ": bind: address already in use");
  EXPECT_EQ(StartHTTPS(io_, service_, "127.0.0.1", logger_).error().Message(),
            "listen tcp: address 127.0.0.1: missing port in address");
}

TEST(RunHTTPSDeathTest, ListenFailureIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int fd = ListenOn("127.0.0.1", 0);
  ASSERT_GE(fd, 0);
  const std::string address = "127.0.0.1:" + std::to_string(LocalPort(fd));
  EXPECT_EXIT(
      {
        log::SetColor(false);
        log::SetOutputFdForTest(STDERR_FILENO);
        conf::Config config;
        service::Service service{config};
        asio::io_context io;
        RunHTTPS(io, service, address, log::Logger());
      },
      ::testing::ExitedWithCode(1),
      // The threadsafe style re-runs the test in a new process, with a port of its own.
      "FTL .*> listen tcp 127.0.0.1:[0-9]+: bind: address already in use listener=127.0.0.1:[0-9]+ "
      "service=https");
  ::close(fd);
}

// ---- pieces ---------------------------------------------------------------------------

TEST(SNIPattern, MatchesTheRoutableNames) {
  const std::pair<const char*, bool> cases[] = {
      {"shop.example.test", true},
      {"Shop.Example.test", true},
      {"a-b.c1.example", true},
      {"xn--bcher-kva.example", true},
      {"localhost", false},
      {"example", false},
      {"shop.example.test.", false},
      {"shop.example.TEST", false},
      {"shop.example.Test", false},
      {"shop.example.t3st", false},
      {"shop.example.te-st", false},
      {"a.b", false},
      {"-a.example", false},
      {"a-.example", false},
      {"", false},
      {"127.0.0.1", false},
      {"a..example", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(detail::isValidSNI(name), ok) << name;
  const std::string longLabel(63, 'a');
  EXPECT_TRUE(detail::isValidSNI(longLabel + ".example"));
  EXPECT_FALSE(detail::isValidSNI(longLabel + "a.example"));
}

// Two records are parsed as the one record they were cut from; the bytes
// forwarded stay as they came.
TEST(ContiguousHello, JoinsTheRecordsOfOneMessage) {
  const Bytes two = Fixture("large_two_records.bin");
  const Bytes one = Fixture("large_padded.bin");
  std::array<uint8_t, kMaxHelloBytes> scratch{};
  auto progress = helloBytesNeeded(two);
  ASSERT_EQ(progress.state, HelloState::Complete);
  auto view = net::detail::contiguousHello(std::span(two).first(progress.bytes), scratch);
  EXPECT_TRUE(std::equal(view.begin(), view.end(), one.begin(), one.end()));
  EXPECT_EQ(GetHostname(view).value_or("?"), "shop.example.test");

  const auto single = net::detail::contiguousHello(one, scratch);
  EXPECT_EQ(single.data(), one.data());
  EXPECT_EQ(single.size(), one.size());
}

TEST(BufferPool, LendsBuffersBackAndKeepsABoundedNumberIdle) {
  BufferPool pool(2);
  uint8_t* first = nullptr;
  {
    auto a = pool.Take();
    ASSERT_TRUE(a);
    first = a.data();
    EXPECT_EQ(a.size(), 16u * 1024);
  }
  EXPECT_EQ(pool.IdleForTest(), 1u);
  auto again = pool.Take();
  EXPECT_EQ(again.data(), first);  // reused, not reallocated
  { auto b = pool.Take(), c = pool.Take(), d = pool.Take(); }
  EXPECT_EQ(pool.IdleForTest(), 2u);
  again.Release();
  EXPECT_FALSE(again);
  EXPECT_EQ(pool.IdleForTest(), 2u);
}

// Pipes go back to the pool empty and come out again without a new pipe;
// past the idle bound, and when discarded, they are closed.
TEST(PipePool, LendsPipesBackAndKeepsABoundedNumberIdle) {
  auto isOpen = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  PipePool& pool = LoopPipes();
  while (pool.Idle() > 0) pool.Take().Discard();
  const size_t made = pool.Made();

  PipePool::Lease a = pool.Take();
  ASSERT_TRUE(a);
  const int rd = a.ReadEnd(), wr = a.WriteEnd();
  ASSERT_EQ(::write(wr, "x", 1), 1);
  char c;
  ASSERT_EQ(::read(rd, &c, 1), 1);
  a.Release();
  EXPECT_FALSE(a);
  EXPECT_EQ(pool.Idle(), 1u);
  EXPECT_TRUE(isOpen(rd));

  PipePool::Lease again = pool.Take();
  EXPECT_EQ(again.ReadEnd(), rd);
  EXPECT_EQ(pool.Made(), made + 1);  // reused, not made anew
  again.Discard();
  EXPECT_FALSE(isOpen(rd));
  EXPECT_FALSE(isOpen(wr));

  std::vector<PipePool::Lease> many;
  for (int i = 0; i < 40; ++i) many.push_back(pool.Take());
  std::vector<int> ends;
  for (auto& l : many) ends.push_back(l.ReadEnd());
  for (auto& l : many) l.Release();
  EXPECT_EQ(pool.Idle(), 16u);  // the rest were closed on return
  size_t open = 0;
  for (int fd : ends) open += isOpen(fd);
  EXPECT_EQ(open, 16u);
  while (pool.Idle() > 0) pool.Take().Discard();
}

}  // namespace
}  // namespace veilgate::https
