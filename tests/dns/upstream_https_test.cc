// The DNS-over-HTTPS upstream against real servers on loopback: dnsdist's
// DoH front end (HTTP/2) before knotd, and a Python HTTP/1.1-only server for
// the fallback and the faults. Connections are counted by the dialer the
// resolver is given.
#include "dns/upstream_https.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dns/resolver.h"
#include "dns/wire/wire.h"
#include "https_test_servers.h"
#include "net/dialer.h"
#include "support/wait.h"

namespace veilgate::dns {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::DnsdistDoH;
using testing::PythonH1DoH;

// ---- the servers: started by the first test that needs them, stopped at exit ----

struct Servers {
  // Members start in the order declared and stop in reverse: the folder exists before the
  // certificates are written into it and is removed after the servers have stopped.
  support::TempDir dir{"vg-doh"};
  support::TestCertificates pki{dir, "doh.test"};
  support::Knot knot{"test.", testing::DoHZone()};
  // A member only so that the check runs between its neighbours: a failed knotd or certificate is
  // reported with its log before dnsdist, which needs both, is started. The throw destroys the
  // members already built.
  bool started = pki.Ok() && knot.Ready()
                     ? true
                     : throw std::runtime_error("knotd or openssl failed: " + knot.Log() + pki.Log());
  DnsdistDoH dnsdist{pki, knot};
  PythonH1DoH h1{pki};
};
// Empty until the first test asks for the servers, and emptied again by the environment's TearDown
// below.
std::unique_ptr<Servers> gServers;

Servers& servers() {
  static std::string startError;  // a failed start is not retried by every test
  if (!startError.empty()) throw std::runtime_error(startError);
  if (!gServers) {
    try {
      gServers = std::make_unique<Servers>();
    } catch (const std::exception& e) {
      // make_unique threw, so gServers is still empty. With the text kept, each later test fails
      // at once with the same message instead of waiting through another start.
      startError = e.what();
      throw;
    }
  }
  return *gServers;
}

class ServersEnvironment : public ::testing::Environment {
 public:
  // GoogleTest calls this after the last test, while main still runs, so the server processes are
  // stopped before static objects are destroyed.
  void TearDown() override { gServers.reset(); }
};
// The variable exists to make the registration happen before the tests run. GoogleTest takes
// ownership of the environment, so nothing here deletes it.
const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new ServersEnvironment);

// ---- helpers ----

// Counts the connections the resolver opens.
class CountingDialer final : public net::Dialer {
 public:
  Kind GetKind() const override { return Kind::Direct; }
  asio::awaitable<Result<asio::ip::tcp::socket>> Dial(asio::any_io_executor ex, std::string_view hostPort,
                                                      net::DialOptions opts) override {
    // Counted before the attempt, so a refused dial counts as well. Atomic because the loop runs
    // on two threads while the test thread reads it.
    dials.fetch_add(1);
    co_return co_await direct_.Dial(ex, hostPort, opts);
  }
  std::atomic<int> dials{0};

 private:
  net::DirectDialer direct_;
};

std::vector<uint8_t> makeQuery(uint16_t id, std::string_view name, uint16_t type = wire::kTypeA) {
  std::vector<uint8_t> buf(512);
  wire::QueryParams q;
  q.id = id;
  q.name = name;
  q.type = type;
  q.ednsPayload = 1232;
  auto size = wire::BuildQuery(buf, q);
  // Throws, as a query that cannot be built is a mistake in the test itself and not a result to
  // compare.
  if (!size) throw std::runtime_error(size.error().Message());
  buf.resize(*size);
  return buf;
}

// The first answer's RDATA as text: "192.0.2.10", or the TXT string.
std::string firstAnswer(const std::vector<uint8_t>& response) {
  // Failures come back as text too, so a failed comparison prints what arrived in place of the
  // address.
  auto msg = wire::Message::Parse(response);
  if (!msg) return "unparsable: " + msg.error().Message();
  for (wire::RecordView rr : msg->Answers()) {
    auto rdata = rr.RawRdata();
    if (rr.Type() == wire::kTypeA && rdata.size() == 4)
      return fmt::format("{}.{}.{}.{}", rdata[0], rdata[1], rdata[2], rdata[3]);
    // TXT data starts with a length byte: 2, 'h', 'i' gives "hi". Further strings in the record
    // are ignored.
    if (rr.Type() == wire::kTypeTXT && !rdata.empty())
      return std::string(rdata.begin() + 1, rdata.begin() + 1 + rdata[0]);
    // Each path in the loop returns, so only the first record is looked at; an AAAA record would
    // read "type 28".
    return fmt::format("type {}", rr.Type());
  }
  return "no answer";
}

uint16_t idOf(const std::vector<uint8_t>& message) {
  return static_cast<uint16_t>(message.size() >= 2 ? (message[0] << 8) | message[1] : 0);
}

// An event loop on two threads for one test; queries come from both.
class DoHTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the threads are started: when the servers cannot start, SetUp leaves here and
    // TearDown finds no thread to join.
    ASSERT_NO_THROW(servers());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  void TearDown() override {
    resolver_.reset();
    // Lets the connections see their close: without work the loop ends by
    // itself once they have; a connection still open is cut at the bound.
    work_.reset();
    support::WaitUntil([&] { return ioc_.stopped(); }, 2s);
    ioc_.stop();
    // The threads must be joined before the members are destroyed: they run on ioc_, and
    // destroying a joinable std::thread ends the program.
    for (auto& t : threads_) t.join();
  }

  std::string dnsdistURI() const {
    return fmt::format("https://doh.test:{}/dns-query", servers().dnsdist.Port());
  }
  std::string h1URI() const { return fmt::format("https://doh.test:{}/dns-query", servers().h1.Port()); }

  void makeResolver(std::string uri, std::string serverName = "doh.test", bool skipVerify = false,
                    std::chrono::nanoseconds timeout = 0ns) {
    UpstreamOptions o;
    o.endpoint = std::move(uri);
    o.tlsServerName = std::move(serverName);
    // The address to connect to. The host doh.test in the URI is thereby never looked up, and the
    // dial errors show 127.0.0.1.
    o.bootstrap = net::IP::Parse("127.0.0.1");
    // Shared by each resolver a test makes, so the count goes on across them unless the test
    // resets it.
    o.dialer = dialer_;
    o.skipVerify = skipVerify;
    o.timeout = timeout;
    // The resolver trusts the system store, read when it is made: point
    // that at the test CA.
    setenv("SSL_CERT_FILE", servers().pki.CA().c_str(), 1);
    auto r = NewHTTPSResolver(o);
    ASSERT_TRUE(r) << r.error().Message();
    resolver_ = *r;
  }

  std::future<Result<std::vector<uint8_t>>> resolveAsync(std::vector<uint8_t> query) {
    // The coroutine holds its own reference, so a query still running keeps its resolver even
    // after the test has replaced or dropped resolver_.
    auto resolver = resolver_;
    return asio::co_spawn(
        ioc_,
        [resolver, query = std::move(query)]() -> asio::awaitable<Result<std::vector<uint8_t>>> {
          co_return co_await resolver->Resolve(query);
        },
        asio::use_future);
  }

  Result<std::vector<uint8_t>> resolve(std::vector<uint8_t> query) {
    auto f = resolveAsync(std::move(query));
    // Far above the 300 ms limits the timeout tests set, so it only catches a query that never
    // ends. Giving up does not block, as the future is not one of std::async.
    if (f.wait_for(30s) != std::future_status::ready) return Fail("test: no result within 30s");
    return f.get();
  }

  asio::io_context ioc_;
  // Keeps run() from returning while no query is pending; without it both threads could end before
  // the first query is posted.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::vector<std::thread> threads_;
  std::shared_ptr<CountingDialer> dialer_ = std::make_shared<CountingDialer>();
  std::shared_ptr<Resolver> resolver_;
};

// ---- the endpoint URI ----

TEST(ParseHTTPSEndpointTest, TakesTheURIApart) {
  struct Case {
    const char* uri;
    const char* host;
    const char* port;
    const char* authority;
    const char* target;
  };
  // The port defaults to 443, and a missing path becomes /dns-query while a bare "/" stays. Host
  // loses the brackets of an IPv6 address but authority keeps them. User info and fragment are
  // dropped; a query string stays in the target, even without a path.
  const Case cases[] = {
      {"https://doh.example/dns-query", "doh.example", "443", "doh.example", "/dns-query"},
      {"https://doh.example:8443", "doh.example", "8443", "doh.example:8443", "/dns-query"},
      {"https://doh.example/", "doh.example", "443", "doh.example", "/"},
      {"HTTPS://[2001:db8::1]:8443/q?ct=1#frag", "2001:db8::1", "8443", "[2001:db8::1]:8443", "/q?ct=1"},
      {"https://192.0.2.1?ct", "192.0.2.1", "443", "192.0.2.1", "/dns-query?ct"},
      {"https://user@doh.example/x", "doh.example", "443", "doh.example", "/x"},
      {"https://doh.example:/", "doh.example", "443", "doh.example:", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    auto ep = ParseHTTPSEndpoint(c.uri);
    ASSERT_TRUE(ep) << ep.error().Message();
    // Kept exactly as given, with scheme case, user info and fragment.
    EXPECT_EQ(ep->uri, c.uri);
    EXPECT_EQ(ep->host, c.host);
    EXPECT_EQ(ep->port, c.port);
    EXPECT_EQ(ep->authority, c.authority);
    EXPECT_EQ(ep->target, c.target);
  }
}

TEST(ParseHTTPSEndpointTest, RefusesBadURIs) {
  struct Case {
    const char* uri;
    const char* error;
  };
  // 99999 is above 65535, the highest port. The messages are compared whole because they quote the
  // URI as it was entered.
  const Case cases[] = {
      {"http://doh.example/dns-query",
       R"(invalid DoH URI "http://doh.example/dns-query": scheme must be https)"},
      {"https:///dns-query", R"(invalid DoH URI "https:///dns-query": missing host)"},
      {"https://doh.example:99999/", R"(invalid DoH URI "https://doh.example:99999/": invalid port "99999")"},
      {"https://[2001:db8::1/", R"(invalid DoH URI "https://[2001:db8::1/": missing ']' in host)"},
  };
  for (const Case& c : cases) {
    auto ep = ParseHTTPSEndpoint(c.uri);
    ASSERT_FALSE(ep) << c.uri;
    EXPECT_EQ(ep.error().Message(), c.error);
  }
}

// ---- HTTP/2 against dnsdist + knotd ----

TEST_F(DoHTest, AnswersOverHTTP2WithTheCallersID) {
  makeResolver(dnsdistURI());
  EXPECT_EQ(resolver_->String(), dnsdistURI());
  // The ID has two different, nonzero bytes, so a lost or byte-swapped ID would show in the
  // comparison.
  auto r = resolve(makeQuery(0xBEEF, "www.test."));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(idOf(*r), 0xBEEF);
  EXPECT_EQ(firstAnswer(*r), "192.0.2.10");

  // A second query reuses the connection.
  r = resolve(makeQuery(7, "q42.test."));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(idOf(*r), 7);
  EXPECT_EQ(firstAnswer(*r), "198.51.100.42");
  EXPECT_EQ(dialer_->dials.load(), 1);
}

TEST_F(DoHTest, MultiplexesOneHundredQueriesOnOneHTTP2Connection) {
  makeResolver(dnsdistURI());
  std::vector<std::future<Result<std::vector<uint8_t>>>> futures;
  // All queries are started before the first wait; waiting inside this loop would send them one by
  // one and test no multiplexing.
  for (int i = 0; i < 100; ++i)
    futures.push_back(resolveAsync(makeQuery(static_cast<uint16_t>(1000 + i), fmt::format("q{}.test.", i))));
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(futures[i].wait_for(30s), std::future_status::ready) << i;
    auto r = futures[i].get();
    ASSERT_TRUE(r) << i << ": " << r.error().Message();
    EXPECT_EQ(idOf(*r), 1000 + i);
    EXPECT_EQ(firstAnswer(*r), fmt::format("198.51.100.{}", i));
  }
  EXPECT_EQ(dialer_->dials.load(), 1);
}

TEST_F(DoHTest, ReconnectsAfterTheServerClosedTheConnection) {
  makeResolver(dnsdistURI());
  auto r = resolve(makeQuery(1, "www.test."));
  ASSERT_TRUE(r) << r.error().Message();
  // The port stays the same, so the resolver's URI remains valid and only its connection is lost.
  servers().dnsdist.Restart();
  r = resolve(makeQuery(2, "www.test."));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(firstAnswer(*r), "192.0.2.10");
  // One dial for each query: the dead connection must be replaced within the second query, without
  // an error reaching the caller.
  EXPECT_EQ(dialer_->dials.load(), 2);
}

TEST_F(DoHTest, ReportsAnHTTP2StatusOtherThan200) {
  makeResolver(dnsdistURI());
  auto r = resolve(makeQuery(1, "drop.test."));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), dnsdistURI() + ": unexpected HTTP status 403");
}

TEST_F(DoHTest, GivesUpAStreamAndKeepsTheHTTP2Connection) {
  // The 300 ms must run out before dnsdist gives up on its silent backend; otherwise the query
  // would end with dnsdist's answer and not with the resolver's own timeout.
  makeResolver(dnsdistURI(), "doh.test", false, 300ms);
  auto r = resolve(makeQuery(1, "silent.test."));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), dnsdistURI() + ": i/o timeout");
  EXPECT_EQ(r.error().Kind(), ErrorKind::Timeout);
  // Only the stream was reset; the connection goes on serving.
  r = resolve(makeQuery(2, "www.test."));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(firstAnswer(*r), "192.0.2.10");
  EXPECT_EQ(dialer_->dials.load(), 1);
}

// ---- certificates ----

TEST_F(DoHTest, ChecksTheCertificateName) {
  // The URI still names doh.test, which the certificate covers. The separate server name alone
  // makes the check fail, so it is the name that gets verified.
  makeResolver(dnsdistURI(), "wrong.test");
  auto r = resolve(makeQuery(1, "www.test."));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            dnsdistURI() + ": tls handshake: certificate verify failed: hostname mismatch");
}

TEST_F(DoHTest, SkipVerifyAcceptsAnyName) {
  // The same wrong name as in the test above, so the flag is the only difference between failure
  // and success.
  makeResolver(dnsdistURI(), "wrong.test", /*skipVerify=*/true);
  auto r = resolve(makeQuery(1, "www.test."));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(firstAnswer(*r), "192.0.2.10");
}

// ---- HTTP/1.1 fallback against the Python server ----

TEST_F(DoHTest, FallsBackToHTTP1AndKeepsTheConnection) {
  makeResolver(h1URI());
  for (uint16_t id = 1; id <= 3; ++id) {
    auto r = resolve(makeQuery(id, "www.test."));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(idOf(*r), id);
    EXPECT_EQ(firstAnswer(*r), "192.0.2.1");
  }
  EXPECT_EQ(dialer_->dials.load(), 1);
}

TEST_F(DoHTest, SendsIDZeroOnTheWire) {
  makeResolver(h1URI());
  // The server returns the ID it received as a TXT string. The text must be "0" while the caller
  // still gets 0x4321 back, which shows both halves of the exchange.
  auto r = resolve(makeQuery(0x4321, "whatid.test.", wire::kTypeTXT));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(idOf(*r), 0x4321);
  EXPECT_EQ(firstAnswer(*r), "0");
}

TEST_F(DoHTest, SpreadsConcurrentHTTP1QueriesOverAFewConnections) {
  makeResolver(h1URI());
  ASSERT_TRUE(resolve(makeQuery(1, "www.test.")));  // learns that the server speaks HTTP/1.1
  std::vector<std::future<Result<std::vector<uint8_t>>>> futures;
  for (int i = 0; i < 20; ++i)
    futures.push_back(resolveAsync(makeQuery(static_cast<uint16_t>(i), "www.test.")));
  for (auto& f : futures) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().Message();
  }
  EXPECT_GE(dialer_->dials.load(), 1);
  // Includes the connection opened by the first query. An HTTP/1.1 connection answers its requests
  // in turn, so the 20 queries have to wait for one another on at most four of them.
  EXPECT_LE(dialer_->dials.load(), 4);
}

TEST_F(DoHTest, ReopensAKeepAliveConnectionTheServerClosed) {
  makeResolver(h1URI());
  auto r = resolve(makeQuery(1, "bye.test."));  // answered, then the server hangs up
  ASSERT_TRUE(r) << r.error().Message();
  r = resolve(makeQuery(2, "www.test."));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(firstAnswer(*r), "192.0.2.1");
  // The second query needs its own dial, since the server has hung up on the first connection.
  EXPECT_EQ(dialer_->dials.load(), 2);
}

// ---- faults ----

TEST_F(DoHTest, ReportsServerFaults) {
  struct Case {
    const char* name;
    const char* error;  // after "<uri>: "
    int dials;          // connections used by the query
  };
  // All but the last case get a complete reply, and the fault lies in its content, so no second
  // attempt is made. In the badid case 4660 is 0x1234, compared with the 0 sent on the wire and
  // not with the caller's ID of 1.
  const Case cases[] = {
      {"status500.test.", "unexpected HTTP status 500", 1},
      {"garbage.test.", "invalid response: dns message: 5 bytes, shorter than the 12-byte header", 1},
      {"huge.test.", "response body exceeds 65535 bytes", 1},
      {"mismatch.test.", "invalid response: response is for another question", 1},
      {"badid.test.", "invalid response: response ID 4660 is not the query's 0", 1},
      // Closed before answering: sent once more on a fresh connection, which
      // fails the same way.
      {"close.test.", "connection closed by server", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The dialer outlives each case, so its count starts again here; the new resolver brings no
    // connection over from the case before.
    dialer_->dials = 0;
    makeResolver(h1URI());
    auto r = resolve(makeQuery(1, c.name));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), h1URI() + ": " + c.error);
    EXPECT_EQ(dialer_->dials.load(), c.dials);
  }
}

TEST_F(DoHTest, TimesOutAndRecovers) {
  makeResolver(h1URI(), "doh.test", false, 300ms);
  auto r = resolve(makeQuery(1, "slow.test."));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), h1URI() + ": i/o timeout");
  EXPECT_EQ(r.error().Kind(), ErrorKind::Timeout);
  // The connection held by the late answer was dropped; a new one serves.
  r = resolve(makeQuery(2, "www.test."));
  ASSERT_TRUE(r) << r.error().Message();
  // HTTP/1.1 has no stream numbers: an answer arriving late on a kept connection would be taken
  // for that of the next query. Hence a second dial here, where the HTTP/2 test above stays at
  // one.
  EXPECT_EQ(dialer_->dials.load(), 2);
}

TEST_F(DoHTest, ReportsConnectionAndQueryErrors) {
  // Nothing listens on this port, so the connection attempt is refused at once.
  const int closedPort = support::FreePort();
  const std::string uri = fmt::format("https://doh.test:{}/dns-query", closedPort);
  makeResolver(uri);
  auto r = resolve(makeQuery(1, "www.test."));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            fmt::format("{}: dial tcp 127.0.0.1:{}: connect: connection refused", uri, closedPort));

  // The port is still closed, so getting "invalid query" and not "connection refused" shows that
  // the query is checked before anything is dialed.
  r = resolve({0x12, 0x34, 0x01});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            uri + ": invalid query: dns message: 3 bytes, shorter than the 12-byte header");
}

// Not a test: the load figure that bench/load/doh_upstream.sh reports. Keeps
// 64 queries in flight over one HTTP/2 connection to dnsdist + knotd.
TEST_F(DoHTest, DISABLED_LoadOverOneHTTP2Connection) {
  // The DISABLED_ prefix keeps this out of normal runs; GoogleTest runs it only with
  // --gtest_also_run_disabled_tests.
  const char* env = std::getenv("VG_DOH_LOAD_QUERIES");
  const int total = env ? std::atoi(env) : 20000;
  constexpr int kInFlight = 64;
  makeResolver(dnsdistURI());
  ASSERT_TRUE(resolve(makeQuery(1, "www.test.")));  // connection up before the clock starts

  std::atomic<int> next{0}, failed{0};
  // The coroutines use the locals of this test by reference, so the test must wait for all of them
  // before it returns.
  auto worker = [&]() -> asio::awaitable<void> {
    std::vector<std::vector<uint8_t>> queries;
    for (int i = 0; i < 100; ++i)
      queries.push_back(makeQuery(static_cast<uint16_t>(i), fmt::format("q{}.test.", i)));
    // fetch_add hands out each number once, whichever thread asks, so exactly `total` queries are
    // sent. Number 250 uses prepared query 50, as the hundred names repeat.
    for (int n; (n = next.fetch_add(1)) < total;) {
      auto r = co_await resolver_->Resolve(queries[n % 100]);
      if (!r) failed.fetch_add(1);
    }
  };
  // RUSAGE_SELF covers the threads of this process only; the CPU time of dnsdist and knotd, which
  // are separate processes, is not in the figure.
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<void>> workers;
  // Each worker awaits its answer before taking the next number, so the number of workers is the
  // number of queries in flight.
  for (int i = 0; i < kInFlight; ++i) workers.push_back(asio::co_spawn(ioc_, worker(), asio::use_future));
  for (auto& w : workers) ASSERT_EQ(w.wait_for(300s), std::future_status::ready);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  getrusage(RUSAGE_SELF, &after);
  auto cpu = [](const rusage& u) {
    // User plus system time in seconds. A difference of 2 s over 20000 queries is then printed as
    // 100 us each.
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  std::printf(
      "doh upstream: %d queries, %d in flight, %.2f s, %.0f QPS, %.1f us CPU per query, "
      "%d failed, %d connection(s)\n",
      total, kInFlight, seconds, total / seconds, (cpu(after) - cpu(before)) / total * 1e6, failed.load(),
      dialer_->dials.load());
  EXPECT_EQ(failed.load(), 0);
  // The warm-up query's connection has to carry the whole load as well.
  EXPECT_EQ(dialer_->dials.load(), 1);
}

TEST(NewHTTPSResolverTest, RefusesABadURI) {
  UpstreamOptions o;
  // Port 0 is refused like one that is too large. No dialer or bootstrap address is set, so the
  // error must come from reading the URI, and the test needs no servers.
  o.endpoint = "https://doh.example:0/dns-query";
  auto r = NewHTTPSResolver(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), R"(invalid DoH URI "https://doh.example:0/dns-query": invalid port "0")");
}

}  // namespace
}  // namespace veilgate::dns
