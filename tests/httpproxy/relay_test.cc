// The HTTP relay in-process against real peers on loopback: origin.py as the
// destination on 127.0.0.2, curl and raw sockets as clients, a fake upstream
// resolver and access-control list, and danted for the SOCKS5 road.
#include "httpproxy/relay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <set>
#include <thread>

#include "dns/client.h"
#include "httpproxy/gzip.h"
#include "metrics/metrics.h"
#include "net/dialer.h"
#include "relay_peers.h"
#include "service/service.h"
#include "support/log_capture.h"
#include "support/peers.h"
#include "support/ports.h"

namespace veilgate::httpproxy {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace peers;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Port 0 makes the kernel pick a free port, so test runs do not fight over a fixed one.
// StartHTTPServer returns the port it got and Start keeps it in port_.
constexpr const char* kBind = "127.0.0.1:0";
// The listener field is expected to show the bind string as configured, with its port 0, not the
// port that was bound. That is what lets whole log lines be compared with fixed text.
constexpr const char* kLogFields = "listener=127.0.0.1:0 service=http";

// Runs one relay inside the test process for each test. SetUp fills the configuration, the fakes
// and the service, the test may then change cfg_, acl_ or the dialer, and Start binds the listener
// and runs io_ on a thread of its own. Requests go in through Curl or Raw, and results are read
// from the reply, the origin's /echo account, the captured log, the fakes' records and the two
// counters. TearDown ends the loop before the members it uses are destroyed.
class RelayTest : public ::testing::Test {
 protected:
  // One origin process serves the whole suite, so its counters keep rising from test to test.
  // Tests therefore compare two readings instead of expecting an absolute count.
  static void SetUpTestSuite() { origin_ = new Origin("127.0.0.2"); }
  static void TearDownTestSuite() {
    delete origin_;
    origin_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(origin_->Ready()) << "origin.py did not start";
    ASSERT_TRUE(capture_.Ok());
    // Tests look for lines from INF up to ERR and compare many of them whole, so the level is set
    // low, and source locations and colour codes, which would change the text, are turned off.
    log::SetMinLevel(log::Level::Debug);
    log::SetSourceLocations(false);
    log::SetColor(false);
    // The origin listens on loopback, which the relay otherwise refuses with 404. Tests of that
    // refusal switch this off again before they call Start.
    cfg_.AllowConnToLocal = true;
    cfg_.PublicIPv4 = "203.0.113.7";
    cfg_.PreferredVersion = "ipv4only";
    service_.Dialer = std::make_shared<net::DirectDialer>();
    for (const char* name : {"shop.test", "port.test", "abs.test", "rebind.test", "socks.test"})
      resolver_->Set(name, "127.0.0.2");
    // The same address as cfg_.PublicIPv4, so this name resolves to the service itself.
    // LocalDestinationsAnswer404WhenNotAllowed relies on the two being equal.
    resolver_->Set("self.test", "203.0.113.7");
    auto client = std::make_shared<dns::DNSClient>();
    client->Resolver = resolver_;
    client->C = &cfg_;
    service_.DNSClient = client;
    service_.ACL = {acl_};
    service_.ReceivedHTTP = &received_;
    service_.ProxiedHTTP = &proxied_;
  }

  void TearDown() override {
    // The order matters: the guard is dropped and the loop stopped so that run() returns, and then
    // the thread is joined, because it still uses io_, service_ and the counters until then. A
    // test that skips before Start has no threads, and the loop does nothing.
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Starts the relay with the configuration as the test left it.
  void Start() {
    // The listener is bound before the loop's thread exists, so port_ is written before anything
    // runs beside the test. A client that connects early waits in the listen queue until the loop
    // picks it up.
    auto port = StartHTTPServer(io_, service_, kBind, log::Logger());
    ASSERT_TRUE(port) << port.error().Message();
    port_ = *port;
    // One thread, as each of the service's loops has: the relay counts on it.
    threads_.emplace_back([this] { io_.run(); });
  }

  // "shop.test:<origin port>"
  static std::string Host(const std::string& name = "shop.test") { return name + ":" + origin_->PortText(); }

  // curl to http://<host><path>, connected to the relay, as a client whose
  // DNS pointed the name at the service.
  RunResult Curl(const std::string& host, const std::string& path, std::vector<std::string> extra = {}) {
    // The time limit turns a relay that hangs into a failed curl run instead of a stuck test. -sS
    // hides the progress meter but keeps error messages.
    std::vector<std::string> args{"curl", "-sS", "--max-time", "30"};
    std::string hostOnly = host, port = "80";
    // A host without a port makes SplitHostPort fail, and the defaults stay: the whole string as
    // the name and 80, the port curl itself uses for http.
    if (auto hp = net::SplitHostPort(host)) hostOnly = hp->host, port = hp->port;
    args.insert(args.end(), {"--connect-to", hostOnly + ":" + port + ":127.0.0.1:" + std::to_string(port_)});
    args.insert(args.end(), extra.begin(), extra.end());
    // The URL comes after the extra arguments, so further URLs passed in extra are fetched before
    // this one. Tests with several URLs depend on that order.
    args.push_back("http://" + host + path);
    return RunProgram(args);
  }

  std::string Raw(std::string_view request) { return RawExchange(port_, request); }

  // Asks for the connection to be closed, because Raw returns once the relay has closed it. The
  // extra text must be whole header lines, each with its own CRLF, since it is pasted in before
  // the Connection line.
  static std::string Get(const std::string& host, const std::string& path = "/echo",
                         const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "Connection: close\r\n\r\n";
  }

  // The origin's account of a request (the /echo body).
  static json::object Echo(const std::string& body) {
    boost::system::error_code ec;
    json::value v = json::parse(body, ec);
    // A body that is not a JSON object, such as one of the relay's own error texts, gives an empty
    // object, for which EchoHeaders returns an empty list.
    if (ec || !v.is_object()) return {};
    return v.as_object();
  }
  // Returns a list of pairs and not a map, so that the order of the headers and repeated names
  // such as Cookie survive for the tests that check them.
  static std::vector<std::pair<std::string, std::string>> EchoHeaders(const json::object& echo) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!echo.contains("headers")) return out;
    for (const auto& h : echo.at("headers").as_array())
      out.emplace_back(std::string(h.as_array()[0].as_string()), std::string(h.as_array()[1].as_string()));
    return out;
  }

  // Asks the origin directly, past the relay, so the relay's counters and log are untouched. The
  // query opens a connection of its own, which counts as an accept: if a first reading gives 5 and
  // the relay then opens one connection, the next reading gives 7, a difference of 2.
  static int OriginStat(const Origin& origin, const char* name) {
    auto r = RunProgram({"curl", "-sS", "--max-time", "10", "http://" + origin.HostPort() + "/stats"});
    return static_cast<int>(Echo(r.output)[name].as_int64());
  }
  static int OriginAccepts(const Origin& origin) { return OriginStat(origin, "accepts"); }

  // Log lines without their time stamps.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> out;
    for (const std::string& line : capture_.Lines()) out.push_back(support::AfterTime(line));
    return out;
  }
  // Whether the line (without its time stamp) has been logged; lines that
  // follow the client's answer get a bounded wait.
  bool Logged(const std::string& line) const {
    // The predicate ignores the line it is handed and searches the whole log again with the time
    // stamps removed. The match is on the full line, so a missing, extra or reordered field makes
    // it fail.
    return capture_.WaitFor([&](const std::string&) {
      for (const std::string& l : LogLines())
        if (l == line) return true;
      return false;
    });
  }
  // For lines with a part the test cannot predict; it matches any piece of the text, where Logged
  // needs the entire line.
  bool LoggedPart(const std::string& part) const { return capture_.WaitForText(part); }
  std::string LogText() const { return capture_.Text(); }

  static Origin* origin_;
  support::LogCapture capture_;
  conf::Config cfg_;
  // Built from cfg_, so cfg_ has to be declared first. SetUp also hands out pointers to cfg_,
  // received_ and proxied_, which must outlive the relay's thread; the join in TearDown sees to
  // that.
  service::Service service_{cfg_};
  // The service holds a shared pointer to this same object, so SetDecision takes effect on a relay
  // that is already running.
  std::shared_ptr<FakeACL> acl_ = std::make_shared<FakeACL>();
  std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
  metrics::Counter received_;
  metrics::Counter proxied_;
  asio::io_context io_;
  // Keeps io_.run() from returning while the relay has nothing to do. It is made from io_ and so
  // must be declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  uint16_t port_ = 0;
};

Origin* RelayTest::origin_ = nullptr;

// ---- start ----------------------------------------------------------------------

TEST_F(RelayTest, LogsItsStartWithTheBindAddress) {
  Start();
  EXPECT_TRUE(Logged(std::string("INF > starting http server bind=127.0.0.1:0 ") + kLogFields)) << LogText();
}

TEST_F(RelayTest, ListenFailuresAreReturned) {
  Start();
  // The relay that Start has just brought up holds this port, so a second bind to it must fail.
  // The other case has no colon and fails while the address is parsed, before any bind.
  const std::string taken = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    std::string bind;
    std::string error;
  } cases[] = {
      {taken, "listen tcp " + taken + ": bind: address already in use"},
      {"nonsense", "listen tcp: address nonsense: missing port in address"},
  };
  for (const Case& c : cases) {
    auto r = StartHTTPServer(io_, service_, c.bind, log::Logger());
    ASSERT_FALSE(r) << c.bind;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

// ---- what crosses the relay ---------------------------------------------------------

TEST_F(RelayTest, PassesOnlyTheListedRequestHeadersInOrder) {
  Start();
  const std::string host = Host();
  const std::string raw =
      Raw("GET /echo?x=1&y=%20 HTTP/1.1\r\n"
          "Host: " +
          host +
          "\r\n"
          "User-Agent: relay-test/1\r\n"
          "X-Forwarded-For: 192.0.2.1\r\n"
          "Accept: text/html\r\n"
          "Cookie: a=1\r\n"
          "Authorization: Bearer secret\r\n"
          "Accept-Language: nl, en;q=0.5\r\n"
          "Content-Type: text/plain\r\n"
          "Cache-Control: no-cache\r\n"
          "Origin: http://elsewhere.test\r\n"
          "Range: bytes=0-10\r\n"
          "Referer: http://ref.test/\r\n"
          "Cookie: b=2\r\n"
          "X-Custom: 1\r\n"
          "Connection: close\r\n\r\n");
  Response r = ParseResponse(raw);
  ASSERT_TRUE(r.ok) << raw;
  ASSERT_EQ(r.status, 200) << raw;
  json::object echo = Echo(r.body);
  // The query reaches the origin byte for byte: %20 is neither decoded nor encoded again.
  EXPECT_EQ(echo["target"].as_string(), "/echo?x=1&y=%20");
  // The order at the origin is the relay's own: Host first, then the listed headers by name, then
  // Connection, although the client sent User-Agent first. X-Forwarded-For, Authorization,
  // Content-Type, Origin, Range and X-Custom are dropped. Accept-Encoding: gzip is added because
  // the client sent none, and the two Cookie lines stay separate and in their order.
  EXPECT_THAT(EchoHeaders(echo),
              ElementsAre(std::pair<std::string, std::string>{"Host", host},
                          std::pair<std::string, std::string>{"Accept", "text/html"},
                          std::pair<std::string, std::string>{"Accept-Encoding", "gzip"},
                          std::pair<std::string, std::string>{"Accept-Language", "nl, en;q=0.5"},
                          std::pair<std::string, std::string>{"Cache-Control", "no-cache"},
                          std::pair<std::string, std::string>{"Cookie", "a=1"},
                          std::pair<std::string, std::string>{"Cookie", "b=2"},
                          std::pair<std::string, std::string>{"Referer", "http://ref.test/"},
                          std::pair<std::string, std::string>{"User-Agent", "relay-test/1"},
                          std::pair<std::string, std::string>{"Connection", "close"}));
}

TEST_F(RelayTest, PassesOnlyTheListedResponseHeadersInOrder) {
  Start();
  // Naming an encoding keeps the relay from asking for gzip on its own account. The origin puts
  // the Accept-Encoding it saw into its Etag, so the Etag below proves that identity went through
  // unchanged.
  Response r = ParseResponse(Raw(Get(Host(), "/echo", "Accept-Encoding: identity\r\n")));
  ASSERT_EQ(r.status, 200);
  std::vector<std::string> names;
  // These three describe the connection and the framing of the body, not the origin's answer, so
  // they are left out of the comparison.
  for (const std::string& n : r.Names())
    if (n != "Content-Length" && n != "Transfer-Encoding" && n != "Connection") names.push_back(n);
  // Vary is expected twice because the origin's two lines must stay two lines and not be joined
  // into one.
  EXPECT_THAT(names, ElementsAre("Content-Language", "Content-Type", "Cache-Control", "Date", "Etag",
                                 "Expires", "Last-Modified", "Location", "Server", "Vary", "Vary"));
  EXPECT_THAT(r.All("Vary"), ElementsAre("Accept-Encoding", "Cookie"));
  EXPECT_EQ(r.Get("Location"), "/elsewhere");
  EXPECT_EQ(r.Get("Etag"), "\"identity\"");
  EXPECT_THAT(r.All("Set-Cookie"), ::testing::IsEmpty());
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
}

TEST_F(RelayTest, RedirectKeepsItsLocation) {
  Start();
  // The relay hands the redirect to the client and does not follow it, so the client sees the 302
  // and the Location as the origin wrote them.
  Response r = ParseResponse(Raw(Get(Host(), "/status?code=302&location=/next")));
  EXPECT_EQ(r.statusLine, "HTTP/1.1 302 Found");
  EXPECT_EQ(r.Get("Location"), "/next");
  EXPECT_TRUE(Logged(std::string("INF > http response with status_code 302 Found ") + kLogFields))
      << LogText();
}

TEST_F(RelayTest, PostWithJsonArrivesWithBodyAndLengthButNoContentType) {
  Start();
  const std::string body = R"({"item":"book","qty":2})";
  // --data-binary makes curl send a POST. The body is 23 bytes long, and the Content-Length the
  // origin reports has to match that.
  auto r = Curl(Host(), "/echo", {"-H", "Content-Type: application/json", "--data-binary", body});
  ASSERT_EQ(r.status, 0);
  json::object echo = Echo(r.output);
  EXPECT_EQ(echo["method"].as_string(), "POST");
  EXPECT_EQ(echo["body"].as_string(), body);
  std::vector<std::string> names;
  for (const auto& [k, v] : EchoHeaders(echo)) names.push_back(k);
  EXPECT_THAT(names, ::testing::Contains("Content-Length"));
  EXPECT_THAT(names, ::testing::Not(::testing::Contains("Content-Type")));
  for (const auto& [k, v] : EchoHeaders(echo))
    if (k == "Content-Length") {
      EXPECT_EQ(v, std::to_string(body.size()));
    }
}

TEST_F(RelayTest, ChunkedRequestBodyGoesOnChunked) {
  Start();
  // Three chunks of 5, 1 and 5 bytes make up the 11 bytes of \"hello world\". The test checks the
  // joined body and the chunked header at the origin, not whether the chunk borders stay where
  // they were.
  Response r = ParseResponse(Raw("POST /echo HTTP/1.1\r\nHost: " + Host() +
                                 "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                                 "5\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\n\r\n"));
  ASSERT_EQ(r.status, 200);
  json::object echo = Echo(r.body);
  EXPECT_EQ(echo["body"].as_string(), "hello world");
  auto headers = EchoHeaders(echo);
  EXPECT_THAT(headers,
              ::testing::Contains(std::pair<std::string, std::string>{"Transfer-Encoding", "chunked"}));
}

TEST_F(RelayTest, ClientWaitingForContinueGetsIt) {
  Start();
  const int fd = ConnectTo("127.0.0.1", port_);
  ASSERT_GE(fd, 0);
  SendAll(fd, "PUT /echo HTTP/1.1\r\nHost: " + Host() +
                  "\r\nContent-Length: 5\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n");
  // The client holds its five bytes back until this arrives, so a relay that waited for the body
  // first would leave both sides waiting. The text must be exactly the interim reply; the final
  // one is read after the body has been sent.
  EXPECT_EQ(ReadUntil(fd, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  SendAll(fd, "12345");
  Response r = ParseResponse(ReadUntilClose(fd));
  ::close(fd);
  ASSERT_EQ(r.status, 200);
  json::object echo = Echo(r.body);
  EXPECT_EQ(echo["method"].as_string(), "PUT");
  EXPECT_EQ(echo["body"].as_string(), "12345");
}

TEST_F(RelayTest, AbsoluteTargetNamesTheDestination) {
  Start();
  // The absolute target wins over the Host header: ignored.test plays no part in the lookup, in
  // the access decision or in the Host sent on. The origin gets the target cut down to its path
  // and query.
  Response r = ParseResponse(Raw("GET http://" + Host("abs.test") +
                                 "/echo?q=1 HTTP/1.1\r\nHost: ignored.test\r\nConnection: close\r\n\r\n"));
  ASSERT_EQ(r.status, 200);
  json::object echo = Echo(r.body);
  EXPECT_EQ(echo["target"].as_string(), "/echo?q=1");
  EXPECT_EQ(EchoHeaders(echo).at(0), (std::pair<std::string, std::string>{"Host", Host("abs.test")}));
  EXPECT_THAT(acl_->Domains(), ElementsAre(Host("abs.test")));
}

// ---- content encoding ------------------------------------------------------------------

TEST_F(RelayTest, GzipIsDecodedForAClientThatSentNoAcceptEncoding) {
  Start();
  std::string want;
  for (int i = 0; i < 5000; ++i) want += "hello from the origin\n";
  // curl sends no Accept-Encoding here, so the relay asks for gzip itself and must undo it. The
  // decoded size, 5000 lines of 22 bytes or 110000 bytes, is not known when the header goes out,
  // hence chunked and no Content-Encoding. -i puts the header into the output so that it can be
  // checked.
  auto r = Curl(Host(), "/gzip?n=5000", {"-i"});
  ASSERT_EQ(r.status, 0);
  const size_t end = r.output.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  const std::string head = r.output.substr(0, end);
  EXPECT_THAT(head, ::testing::Not(HasSubstr("Content-Encoding")));
  EXPECT_THAT(head, HasSubstr("Transfer-Encoding: chunked"));
  EXPECT_EQ(r.output.substr(end + 4), want);
}

TEST_F(RelayTest, StreamedGzipIsDecodedAsItArrives) {
  Start();
  // The body goes to /dev/null, which leaves just the -w text in the output: status 200 and
  // 16777216 decoded bytes, not the smaller compressed size.
  auto r = Curl(Host(), "/gzip-stream?mib=16", {"-o", "/dev/null", "-w", "%{http_code} %{size_download}"});
  EXPECT_EQ(r.output, "200 " + std::to_string(16 << 20));
}

TEST_F(RelayTest, GzipPassesThroughWhenTheClientAskedForIt) {
  Start();
  Response r = ParseResponse(Raw(Get(Host(), "/gzip?n=100", "Accept-Encoding: gzip, deflate\r\n")));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Get("Content-Encoding"), "gzip");
  GzipDecoder decoder;
  // 100 lines of 22 bytes need 2200 bytes; the other 100 are spare, so that one Decode call has
  // room for the whole body. The resize to the produced count then cuts off the unused zero bytes.
  std::string plain(100 * 22 + 100, '\0');
  auto step =
      decoder.Decode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(r.body.data()), r.body.size()),
                     std::span<uint8_t>(reinterpret_cast<uint8_t*>(plain.data()), plain.size()));
  ASSERT_TRUE(step);
  EXPECT_TRUE(decoder.Finish());
  plain.resize(step->produced);
  std::string want;
  for (int i = 0; i < 100; ++i) want += "hello from the origin\n";
  EXPECT_EQ(plain, want);
}

TEST_F(RelayTest, HeadGetsHeadersOnlyAndNoGzipRequest) {
  Start();
  const std::string raw = Raw("HEAD /echo HTTP/1.1\r\nHost: " + Host() + "\r\nConnection: close\r\n\r\n");
  // The reply to a HEAD may announce a length although no body follows, so the parser is told not
  // to wait for one. The last check confirms that nothing comes after the blank line.
  Response r = ParseResponse(raw, /*headOnly=*/true);
  ASSERT_EQ(r.status, 200) << raw;
  EXPECT_EQ(r.Get("Etag"), "\"none\"");  // the origin saw no Accept-Encoding
  EXPECT_EQ(r.Get("Content-Type"), "application/json");
  EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), "");
}

// ---- decisions and guards -----------------------------------------------------------------

struct ReplyCase {
  const char* name;
  int status;
  const char* body;
};

// Tells an answer the relay wrote itself from one that came from the origin. Callers give the text
// without the newline the relay puts at its end.
void ExpectRelayReply(const Response& r, int status, const std::string& body) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, body + "\n");
  EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Get("X-Content-Type-Options"), "nosniff");
}

TEST_F(RelayTest, RejectingDecisionsAnswer403) {
  Start();
  for (const char* decision : {"Reject", "OriginIP"}) {
    acl_->SetDecision(decision);
    Response r = ParseResponse(Raw(Get(Host())));
    ExpectRelayReply(r, 403, "Could not reach origin server");
  }
  size_t rejected = 0;
  for (const std::string& line : LogLines())
    if (line.starts_with(std::string("INF > rejected request ") + kLogFields + " src_ip=127.0.0.1:"))
      ++rejected;
  EXPECT_EQ(rejected, 2u) << LogText();
  // A rejected request counts as received but not as proxied, so the two counters drift apart by
  // one for each refusal.
  EXPECT_EQ(received_.Value(), 2);
  EXPECT_EQ(proxied_.Value(), 0);
  // The access-control list is given the client's address with port 0, not the real source port.
  EXPECT_THAT(acl_->Sources(), ElementsAre("127.0.0.1:0", "127.0.0.1:0"));
}

TEST_F(RelayTest, OtherDecisionsAreRelayed) {
  Start();
  // Reject and OriginIP are the two names that block. The others listed here, the empty string
  // included, let the request through, so a new blocking decision needs its own handling in the
  // relay.
  for (const char* decision : {"Accept", "ProxyIP", "Override", ""}) {
    acl_->SetDecision(decision);
    Response r = ParseResponse(Raw(Get(Host())));
    EXPECT_EQ(r.status, 200) << "decision " << decision;
  }
  EXPECT_EQ(received_.Value(), 4);
  EXPECT_EQ(proxied_.Value(), 4);
}

TEST_F(RelayTest, ChainErrorAnswers500) {
  // An access-control list that fails must not let the request pass: the client gets a 500 and the
  // origin is left alone.
  acl_->SetFailing(true);
  Start();
  ExpectRelayReply(ParseResponse(Raw(Get(Host()))), 500, "Internal Server Error");
  EXPECT_TRUE(Logged(
      std::string("ERR > ACL decision failed error=\"cidr list: cannot examine the request\" ") + kLogFields))
      << LogText();
}

TEST_F(RelayTest, LocalDestinationsAnswer404WhenNotAllowed) {
  cfg_.AllowConnToLocal = false;
  Start();
  const int before = OriginAccepts(*origin_);
  // The list covers a name in either case, addresses with and without a port, private ranges, IPv6
  // loopback in brackets, and self.test, which resolves to the configured public address. The log
  // must show each host as the client wrote it.
  for (const char* host :
       {"localhost", "LOCALHOST:8080", "127.0.0.1", "10.1.2.3", "192.168.0.1:80", "[::1]:80", "self.test"}) {
    ExpectRelayReply(ParseResponse(Raw(Get(host))), 404, "Could not reach origin server");
    EXPECT_TRUE(Logged(std::string("WRN > refusing to proxy to veilgate itself or a local address host=") +
                       host + " " + kLogFields))
        << host << "\n"
        << LogText();
  }
  EXPECT_EQ(OriginAccepts(*origin_) - before, 1);  // only the /stats request reached the origin
}

TEST_F(RelayTest, DiagnosticListenersAnswer404EvenWhenLocalIsAllowed) {
  cfg_.BindPprof = "127.0.0.1:6060";
  // A bind address without a host stands for every local address, so a request to localhost:9100
  // has to match on the port alone. The logged dst is the resolved address, not the name.
  cfg_.BindPrometheus = ":9100";
  Start();
  struct Case {
    std::string host;
    std::string dst;
  } cases[] = {{"127.0.0.1:6060", "127.0.0.1"}, {"localhost:9100", "127.0.0.1"}};
  for (const Case& c : cases) {
    ExpectRelayReply(ParseResponse(Raw(Get(c.host))), 404, "Could not reach origin server");
    EXPECT_TRUE(Logged("WRN > refusing to proxy to veilgate's own diagnostic listener dst=" + c.dst +
                       " host=" + c.host + " " + kLogFields))
        << LogText();
  }
  // The origin is on loopback too and is still reached, so the refusal depends on the listener's
  // address and port and not on the destination being local.
  EXPECT_EQ(ParseResponse(Raw(Get(origin_->HostPort()))).status, 200);
}

// ---- forwarding failures -------------------------------------------------------------------

TEST_F(RelayTest, NameTheUpstreamCannotResolveAnswers502) {
  Start();
  ExpectRelayReply(ParseResponse(Raw(Get("nosuch.test"))), 502, "Bad Gateway");
  EXPECT_TRUE(Logged(
      "INF > request received host=nosuch.test listener=127.0.0.1:0 method=GET service=http url=/echo"))
      << LogText();
  EXPECT_TRUE(Logged(
      std::string("ERR > failed to forward HTTP request error=\"Get \\\"http://nosuch.test/echo\\\": lookup "
                  "nosuch.test: name did not resolve through the upstream resolver\" host=nosuch.test ") +
      kLogFields))
      << LogText();
  EXPECT_EQ(received_.Value(), 1);
  EXPECT_EQ(proxied_.Value(), 0);
}

TEST_F(RelayTest, RefusedOriginAnswers502) {
  Start();
  // Nothing listens on this port, so the kernel refuses the connection at once and the test need
  // not wait for a dial timeout.
  const uint16_t closed = support::FreePort();
  const std::string host = "127.0.0.2:" + std::to_string(closed);
  ExpectRelayReply(ParseResponse(Raw(Get(host))), 502, "Bad Gateway");
  EXPECT_TRUE(Logged("ERR > failed to forward HTTP request error=\"Get \\\"http://" + host +
                     "/echo\\\": dial tcp " + host + ": connect: connection refused\" host=" + host + " " +
                     kLogFields))
      << LogText();
}

TEST_F(RelayTest, HTTP10RequestWithoutHostAnswers502) {
  Start();
  // HTTP/1.0 may leave Host out, so this request passes the server's own check, which answers a
  // 1.1 request without Host with 400. It fails later, when the relay has no destination to dial,
  // and so the logged URL has an empty host.
  ExpectRelayReply(ParseResponse(Raw("GET /echo HTTP/1.0\r\n\r\n")), 502, "Bad Gateway");
  EXPECT_TRUE(
      Logged(std::string("ERR > failed to forward HTTP request error=\"Get \\\"http:///echo\\\": http: no "
                         "Host in request URL\" host=\"\" ") +
             kLogFields))
      << LogText();
}

TEST_F(RelayTest, OriginSlowerThanTheWriteLimitLeavesAnEmptyReply) {
  Start();
  // The 12 seconds exceed the relay's limit but stay well under curl's 30, so it is the relay that
  // gives up. It closes the connection without a 502, which curl reports as 52; a timeout of
  // curl's own would be 28.
  auto r = Curl(Host(), "/slow?s=12", {"-o", "/dev/null"});
  EXPECT_EQ(r.status, 52);  // curl: empty reply from server
  EXPECT_TRUE(LoggedPart("failed to forward HTTP request error=\"Get \\\"http://" + Host() +
                         "/slow?s=12\\\": i/o timeout\""))
      << LogText();
}

// ---- destinations -----------------------------------------------------------------------

// The name is looked up once, by the guard, through the upstream resolver,
// and the connection goes to that checked address: these names exist only
// there, not in the host's own resolver.
TEST_F(RelayTest, DialsTheAddressTheGuardChecked) {
  Start();
  Response r = ParseResponse(Raw(Get(Host("rebind.test"))));
  ASSERT_EQ(r.status, 200);
  // A second lookup at dial time would raise this to 2 and could return another address than the
  // one the guard approved.
  EXPECT_EQ(resolver_->Queries("rebind.test"), 1);
  EXPECT_EQ(EchoHeaders(Echo(r.body)).at(0),
            (std::pair<std::string, std::string>{"Host", Host("rebind.test")}));
}

TEST_F(RelayTest, PortInTheHostIsTheDestinationPort) {
  // This test needs a fixed port, because the name alone says nothing about it. When another
  // process holds the port the test is skipped, not failed.
  Origin origin8080("127.0.0.2", 8080);
  if (!origin8080.Ready()) GTEST_SKIP() << "127.0.0.2:8080 is taken";
  Start();
  Response r = ParseResponse(Raw(Get("port.test:8080")));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(EchoHeaders(Echo(r.body)).at(0), (std::pair<std::string, std::string>{"Host", "port.test:8080"}));
  EXPECT_THAT(acl_->Domains(), ElementsAre("port.test:8080"));
}

// ---- connections ----------------------------------------------------------------------------

TEST_F(RelayTest, KeptAliveRequestsReusePooledConnections) {
  Start();
  const int before = OriginAccepts(*origin_);
  // curl needs an -o for each URL, so every URL is paired with one. num_connects is 1 for the
  // first transfer and 0 for the two that reuse the connection.
  auto r = Curl(Host(), "/echo",
                {"-o", "/dev/null", "-w", "%{http_code} %{num_connects}\\n", "http://" + Host() + "/echo",
                 "-o", "/dev/null", "http://" + Host() + "/echo", "-o", "/dev/null"});
  EXPECT_EQ(r.output, "200 1\n200 0\n200 0\n");  // one client connection for three requests
  // A second client connection uses the same pooled destination connection.
  EXPECT_EQ(Curl(Host(), "/echo", {"-o", "/dev/null"}).status, 0);
  EXPECT_EQ(OriginAccepts(*origin_) - before, 2);  // one relay connection, one for /stats itself
  EXPECT_EQ(proxied_.Value(), 4);
}

// One request on a connection the test keeps open; the reply is read by its
// Content-Length. Returns the source port of the relay's connection that
// carried it to the origin (0 when the exchange failed).
int64_t KeptAliveEcho(int fd, const std::string& host, const std::string& method = "GET") {
  // Content-Length: 0 makes the request complete for POST as well as GET, and without a Connection
  // header an HTTP/1.1 connection stays open for the next call on the same socket.
  if (!SendAll(fd, method + " /echo HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 0\r\n\r\n")) return 0;
  std::string raw = ReadUntil(fd, "\r\n\r\n");
  if (raw.find("\r\n\r\n") == std::string::npos) return 0;
  Response head = ParseResponse(raw, /*headOnly=*/true);
  auto length = head.Get("Content-Length");
  if (!length) return 0;
  // ReadUntil must stop right at the blank line, since exactly this many body bytes are now
  // expected from the socket. Reading to the end of stream would not work, because the relay keeps
  // the connection open.
  std::string body(static_cast<size_t>(std::stoul(*length)), '\0');
  size_t got = 0;
  while (got < body.size()) {
    const ssize_t n = ::recv(fd, body.data() + got, body.size() - got, 0);
    if (n <= 0) return 0;
    got += static_cast<size_t>(n);
  }
  boost::system::error_code ec;
  const json::value echo = json::parse(body, ec);
  if (ec || !echo.is_object() || !echo.as_object().contains("peer_port")) return 0;
  // The source port names one connection from the relay to the origin, so two equal results mean
  // that the connection was reused.
  return echo.as_object().at("peer_port").as_int64();
}

// Each client connection keeps the destination connection its last request
// used: more clients than the pool keeps per destination each find their
// own again on their next request.
TEST_F(RelayTest, AClientsNextRequestReusesItsDestinationConnection) {
  Start();
  const int before = OriginAccepts(*origin_);
  constexpr int kClients = 12;  // more than the 10 idle connections per destination
  std::vector<int> fds;
  std::vector<int64_t> first;
  for (int i = 0; i < kClients; ++i) {
    fds.push_back(ConnectTo("127.0.0.1", port_));
    first.push_back(KeptAliveEcho(fds.back(), Host()));
    ASSERT_NE(first.back(), 0) << "client " << i;
  }
  // Twelve different ports show that a client's connection is not lent to others while that client
  // stays connected; otherwise the second client would have come out on the first one's.
  EXPECT_EQ(std::set<int64_t>(first.begin(), first.end()).size(), static_cast<size_t>(kClients));
  // Two more rounds must find every client on the port it had at first, so the 36 requests
  // together open just 12 connections.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(KeptAliveEcho(fds[i], Host()), first[i]) << "client " << i;
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(OriginAccepts(*origin_) - before, kClients + 1);  // and /stats
}

// A request to another destination goes out on a connection of its own;
// the one left behind goes to the shared pool, where another client finds it.
TEST_F(RelayTest, ARequestToAnotherDestinationDoesNotTakeTheKeptConnection) {
  Origin other("127.0.0.2");
  ASSERT_TRUE(other.Ready());
  Start();
  // A different name and port from Host(), and the access goes to a second origin, so the accepts
  // there can be counted apart from the shared one's.
  const std::string otherHost = "port.test:" + other.PortText();
  const int otherBefore = OriginAccepts(other);
  const int fd = ConnectTo("127.0.0.1", port_);
  const int64_t toShop = KeptAliveEcho(fd, Host());
  ASSERT_NE(toShop, 0);
  const int64_t toOther = KeptAliveEcho(fd, otherHost);
  ASSERT_NE(toOther, 0);
  EXPECT_EQ(OriginAccepts(other) - otherBefore, 2);  // a new connection there, and /stats
  const int second = ConnectTo("127.0.0.1", port_);
  // When the first client turned to the other destination, its connection to the shop went into
  // the pool. The same source port shows that the second client was given that very connection.
  EXPECT_EQ(KeptAliveEcho(second, Host()), toShop);  // from the pool
  EXPECT_EQ(KeptAliveEcho(fd, otherHost), toOther);  // still kept
  ::close(second);
  ::close(fd);
}

// A kept destination connection that the destination closed between two
// requests, or on which it sent bytes nobody asked for, is replaced without
// the client seeing an error, for any method: one that may be repeated goes
// out at once and again on a new connection when the old one fails, any
// other only after the old one was checked.
TEST_F(RelayTest, AKeptConnectionTheDestinationSpoiledIsReplaced) {
  Start();
  struct Spoiler {
    const char* path;
    const char* body;
    const char* stat;  // the origin's count that rises once it has spoiled the connection
  };
  for (const Spoiler& s : {Spoiler{"/bye", "bye\n", "closed"}, Spoiler{"/unasked", "unasked\n", "unasked"}})
    for (const std::string method : {"GET", "POST"}) {
      // Read before the spoiling request, so that the wait further down can tell when the count
      // has gone up.
      const int before = OriginStat(*origin_, s.stat);
      const int fd = ConnectTo("127.0.0.1", port_);
      ASSERT_TRUE(SendAll(fd, std::string("GET ") + s.path + " HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n"));
      // Reading through the end of the body clears the socket, so the next reply read from fd
      // starts at its own status line.
      ASSERT_THAT(ReadUntil(fd, s.body), StartsWith("HTTP/1.1 200 OK\r\n"));
      // The next request must find the kept connection spoiled.
      for (int i = 0; i < 200 && OriginStat(*origin_, s.stat) == before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Taken after the wait, because each poll there opens a connection to the origin that counts
      // as an accept too.
      const int accepts = OriginAccepts(*origin_);
      EXPECT_NE(KeptAliveEcho(fd, Host(), method), 0) << s.path << " " << method;
      EXPECT_EQ(OriginAccepts(*origin_) - accepts, 2)
          << s.path << " " << method;  // a new connection, and /stats
      ::close(fd);
    }
}

// A pooled connection that the destination closed while it was idle is not
// used again: the next request goes out on a new one.
TEST_F(RelayTest, ConnectionsTheDestinationClosedAreNotReused) {
  Start();
  const int before = OriginAccepts(*origin_);
  // curl takes the URL given last as its last one: /bye goes first.
  auto r = Curl(Host(), "/echo",
                {"-o", "/dev/null", "-w", "%{http_code}\\n", "http://" + Host() + "/bye", "-o", "/dev/null"});
  EXPECT_EQ(r.output, "200\n200\n");
  EXPECT_EQ(OriginAccepts(*origin_) - before, 3);  // two relay connections and /stats
}

// A body without a length ends with the destination's end of stream, which
// may come in one piece with the last bytes: it must still end the answer
// then, not when the read limit runs out.
TEST_F(RelayTest, ABodyEndedByTheCloseIsWholeWhenTheCloseCameWithIt) {
  Start();
  // Whether the close comes along with the last bytes depends on timing, so a single pass could
  // miss the case. The text before the bar is the body, the number after it curl's status code.
  for (int i = 0; i < 3; ++i) {
    auto r = Curl(Host(), "/to-close", {"-w", "|%{http_code}"});
    EXPECT_EQ(r.output, "to the close\n|200") << r.errors;
  }
}

TEST_F(RelayTest, ClientConnectionCloseIsHonouredBothWays) {
  Start();
  const int before = OriginAccepts(*origin_);
  for (int i = 0; i < 2; ++i) {
    const std::string raw = Raw(Get(Host()));  // returns once the relay closed the connection
    Response r = ParseResponse(raw);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Get("Connection"), "close");
    // The parsed reply must account for every byte received, so nothing may follow it before the
    // close.
    EXPECT_EQ(r.consumed, raw.size());
    // The client's close is passed on to the origin, which ends that connection as well. It cannot
    // go into the pool, and the second request needs a new one.
    EXPECT_EQ(EchoHeaders(Echo(r.body)).back(), (std::pair<std::string, std::string>{"Connection", "close"}));
  }
  EXPECT_EQ(OriginAccepts(*origin_) - before, 3);  // a new destination connection each time, and /stats
}

TEST_F(RelayTest, PipelinedRequestsAreAnsweredInOrder) {
  Start();
  const std::string host = Host();
  // Both requests go out in one write, so the second is already waiting while the first is being
  // answered. Just the second asks for the close, which lets Raw collect both replies.
  const std::string raw =
      Raw("GET /echo?n=1 HTTP/1.1\r\nHost: " + host + "\r\n\r\nGET /echo?n=2 HTTP/1.1\r\nHost: " + host +
          "\r\nConnection: close\r\n\r\n");
  Response first = ParseResponse(raw);
  ASSERT_TRUE(first.ok) << raw;
  // consumed is the length of the first reply, header and body, so the second one starts exactly
  // there.
  Response second = ParseResponse(std::string_view(raw).substr(first.consumed));
  ASSERT_TRUE(second.ok) << raw;
  EXPECT_EQ(Echo(first.body)["target"].as_string(), "/echo?n=1");
  EXPECT_EQ(Echo(second.body)["target"].as_string(), "/echo?n=2");
  EXPECT_FALSE(first.Get("Connection"));
}

// A kept-alive connection's next request is read first into a small array
// of the connection and then on into the pooled buffer: a header longer than
// that first read, or sent in pieces, arrives whole; one the client cuts
// short gets no answer.
TEST_F(RelayTest, NextRequestOnAKeptConnectionArrivesWholeHoweverItIsSent) {
  Start();
  const std::string host = Host();
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    const char* target;  // null: no answer expected
  } cases[] = {
      {"longer than the first read",
       {"GET /echo?n=2 HTTP/1.1\r\nHost: " + host + "\r\nX-Pad: " + std::string(3000, 'p') +
        "\r\nConnection: close\r\n\r\n"},
       "/echo?n=2"},
      {"in pieces",
       {"GET /echo?n=3 HT", "TP/1.1\r\nHost: " + host + "\r\n", "Connection: close\r\n\r\n"},
       "/echo?n=3"},
      {"cut short", {"GET /echo?n=4 HTTP/1.1\r\nHo"}, nullptr},
  };
  for (const Case& c : cases) {
    const int fd = ConnectTo("127.0.0.1", port_);
    ASSERT_GE(fd, 0) << c.name;
    // A complete exchange comes first, so that the pieces sent next are read as a kept
    // connection's next request and not as the first request of a new one.
    ASSERT_NE(KeptAliveEcho(fd, host), 0) << c.name;
    for (const std::string& piece : c.pieces) ASSERT_TRUE(SendAll(fd, piece)) << c.name;
    // Closing just the sending side tells the relay that no more is coming, while the test can
    // still read any answer. With the connection fully open the relay would go on waiting for the
    // rest of the header.
    if (!c.target) ::shutdown(fd, SHUT_WR);
    const std::string raw = ReadUntilClose(fd);
    ::close(fd);
    if (!c.target) {
      EXPECT_EQ(raw, "") << c.name;
      continue;
    }
    const Response r = ParseResponse(raw);
    ASSERT_TRUE(r.ok) << c.name << ": " << raw;
    EXPECT_EQ(Echo(r.body)["target"].as_string(), c.target) << c.name;
  }
}

TEST_F(RelayTest, LargeResponsesAreStreamedNotHeld) {
  Start();
  struct Case {
    const char* path;
  } cases[] = {{"/big?mib=100"}, {"/big?mib=100&chunked=1"}};
  for (const Case& c : cases) {
    // Relay and test share a process, so the test's own resident size includes the relay's
    // buffers; curl runs as a separate program. The base is taken anew for each case, so growth
    // left from the first is not charged to the second.
    const long base = ResidentKiB();
    std::atomic<bool> done{false};
    std::atomic<long> peak{base};
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak.load(), ResidentKiB());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the sampling interval
      }
    });
    auto r = Curl(Host(), c.path, {"-o", "/dev/null", "-w", "%{http_code} %{size_download}"});
    // The sampler is stopped and joined before peak is read, so the value is final, and before the
    // atomics it refers to go out of scope.
    done = true;
    sampler.join();
    EXPECT_EQ(r.output, "200 " + std::to_string(100 << 20)) << c.path;
    // The sizes are in KiB, so the limit is 32 MiB for a body of 100 MiB. A relay that held the
    // whole answer would exceed it about three times over.
    EXPECT_LT(peak - base, 32 * 1024) << c.path << ": RSS grew by " << (peak - base) << " KiB";
  }
}

// ---- the server's own answers ----------------------------------------------------------------

TEST_F(RelayTest, ServerAnswersMalformedRequestsItself) {
  Start();
  // The padding value alone is 1048576 bytes, so with the names and the other lines the header is
  // certain to pass 1 MiB.
  const std::string tooBig =
      "GET / HTTP/1.1\r\nHost: shop.test\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
  } cases[] = {
      {"header over 1 MiB", tooBig,
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n431 Request Header Fields Too Large"},
      {"no Host", "GET / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
       "400 Bad Request: missing required Host header"},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a.test\r\nHost: b.test\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
       "400 Bad Request: too many Host headers"},
      {"bad Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
       "400 Bad Request: malformed Host header"},
      {"garbage", "HELLO THERE\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
       "400 Bad Request"},
  };
  // The reply is compared byte for byte. It carries no Content-Length, so its body ends with the
  // close, and unlike the relay's own answers it has no newline at the end.
  for (const Case& c : cases) EXPECT_EQ(Raw(c.request), c.reply) << c.name;
  // The HTTP server turns these requests away before the service sees them, so they must not show
  // up in its count of received requests.
  EXPECT_EQ(received_.Value(), 0);
}

// ---- SOCKS5 ---------------------------------------------------------------------------------

TEST_F(RelayTest, ThroughSocks5TheNameGoesToTheProxy) {
  support::Danted danted;
  if (!danted.Ready()) GTEST_SKIP() << "danted did not start";
  Origin loopbackOrigin("127.0.0.1");
  ASSERT_TRUE(loopbackOrigin.Ready());
  // The dialer has to be replaced before Start, while no relay is using the service yet.
  service_.Dialer = std::make_shared<net::Socks5Dialer>(net::Socks5Config{.server = danted.Address()});
  Start();

  // An address, and a name the proxy resolves itself.
  EXPECT_EQ(ParseResponse(Raw(Get(Host("127.0.0.2")))).status, 200);
  Response r = ParseResponse(Raw(Get("localhost:" + loopbackOrigin.PortText())));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(EchoHeaders(Echo(r.body)).at(0),
            (std::pair<std::string, std::string>{"Host", "localhost:" + loopbackOrigin.PortText()}));

  // A name only the upstream resolver knows: the proxy gets the name, not the
  // address the guard found, and cannot reach it.
  const std::string host = Host("socks.test");
  ExpectRelayReply(ParseResponse(Raw(Get(host))), 502, "Bad Gateway");
  // Just the fixed part is matched, up to the colon after the destination; the reason that follows
  // comes from the failed SOCKS exchange. The host in the text is the name, which shows that no
  // address was sent in its place.
  EXPECT_TRUE(LoggedPart("failed to forward HTTP request error=\"Get \\\"http://" + host +
                         "/echo\\\": socks connect tcp " + danted.Address() + "->" + host + ": "))
      << LogText();
}

}  // namespace
}  // namespace veilgate::httpproxy
