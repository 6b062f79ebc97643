// The metrics endpoint over real HTTP on loopback: scraped with curl, checked
// with promtool, and its failure to listen logged without harming the rest.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "log/logger.h"
#include "metrics/exposition.h"
#include "metrics/metrics.h"
#include "metrics/prometheus.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace veilgate::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// A listening TCP socket on 127.0.0.1 with a kernel-chosen port. Closed
// before use, the port is then free for the server under test; kept, it makes
// the server's bind fail.
class LoopbackPort {
 public:
  // Close-on-exec keeps the socket out of the commands started with popen, which could otherwise
  // hold the port after Release().
  LoopbackPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The address was zeroed, so its port is 0 and bind picks a free one; getsockname then writes
    // the chosen port back into a.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "cannot bind a loopback port";
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackPort() { Release(); }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the socket as closed, so that the destructor after an explicit Release() does not
    // close a descriptor number that may have been given out again.
    fd_ = -1;
  }
  uint16_t Port() const { return port_; }
  std::string Address() const { return fmt::format("127.0.0.1:{}", port_); }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// The io_context of the test server, run on its own thread; kept running
// even when the server started nothing.
class Running {
 public:
  Running(std::string bind, std::string publicIPv4) {
    StartPrometheus(io_, std::move(bind), std::move(publicIPv4), log::Logger().With("service", "metrics"));
    // The loop starts on its thread only after StartPrometheus() has returned.
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Running() {
    // The work guard keeps run() from returning by itself, so the loop must be stopped before the
    // join, and the thread must be joined before io_ is destroyed.
    io_.stop();
    thread_.join();
  }
  // True when the loop still runs handlers.
  bool Alive() {
    std::promise<void> ran;
    auto done = ran.get_future();
    // The handler runs on the loop's thread, so the future becomes ready only if that thread still
    // takes work. The wait is bounded so that a dead loop gives false and not a hang.
    boost::asio::post(io_, [&] { ran.set_value(); });
    return done.wait_for(5s) == std::future_status::ready;
  }

 private:
  boost::asio::io_context io_;
  // Declared after io_ because it is built from it; members are built in this order and destroyed
  // in reverse.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::thread thread_;
};

struct CommandResult {
  // Stays -1 when the command could not be started or did not exit normally; otherwise it holds
  // the exit code.
  int status = -1;
  std::string output;
};

CommandResult run(const std::string& command) {
  CommandResult r;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  // The output has been read to its end before this waits for the command, which could block on a
  // full pipe otherwise.
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

struct Scrape {
  int curlStatus = -1;
  std::string headers;
  std::string body;
};

Scrape scrape(const std::string& url, const std::string& curlArgs = "") {
  support::TempDir dir("vg-metrics");
  Scrape s;
  // The URL is in single quotes because the shell would treat characters such as ? specially. The
  // extra arguments are left unquoted so that one string can carry several options. Headers and
  // body go to separate files, and of what curl itself prints nothing is kept.
  s.curlStatus = run(fmt::format("curl -sS --max-time 10 {} -D {} -o {} '{}' 2>&1", curlArgs, dir / "headers",
                                 dir / "body", url))
                     .status;
  s.headers = dir.Read("headers");
  s.body = dir.Read("body");
  return s;
}

bool eventually(const std::function<bool()>& pred) { return support::WaitUntil(pred, 10s, 100ms); }

TEST(EndpointTest, ServesTheBridgedCountersOnEveryPath) {
  Counter* received = GetOrRegisterCounter(kDNSRequestsReceived);
  Counter* proxied = GetOrRegisterCounter(kDNSRequestsProxied);
  // These four are registered but not raised; the later check looks for their names and leaves the
  // values open.
  for (std::string_view name :
       {kHTTPRequestsReceived, kHTTPRequestsProxied, kHTTPSRequestsReceived, kHTTPSRequestsProxied})
    GetOrRegisterCounter(name);
  // The counters belong to the process and may have been raised before, so the wanted values are
  // counted from these bases.
  const int64_t receivedBase = received->Value(), proxiedBase = proxied->Value();
  // Three routed questions and one other.
  for (int i = 0; i < 4; ++i) received->Inc();
  for (int i = 0; i < 3; ++i) proxied->Inc();

  LoopbackPort port;
  // Gives the port up for the server. The number is kept, so Address() still works afterwards.
  port.Release();
  // Must exist before the server does, or the start line checked below would be missed.
  support::LogCapture logs(support::Levels::All);
  Running server(port.Address(), "203.0.113.5");
  const std::string base = fmt::format("http://{}", port.Address());

  // Within the first second only the DoQ gauges and the process metrics.
  Scrape first = scrape(base + "/metrics");
  ASSERT_EQ(first.curlStatus, 0) << logs.Text();
  EXPECT_THAT(first.body, HasSubstr("\nzorvat_queries "));
  // The public address becomes part of the metric name with its dots turned into underscores. The
  // check depends on the scrape coming early, so nothing slow may go between the server's start
  // and it.
  EXPECT_THAT(first.body, Not(HasSubstr("veilgate_203_0_113_5_")));
  EXPECT_THAT(
      logs.Text(),
      HasSubstr(fmt::format(" INF > starting metrics server address={} service=metrics\n", port.Address())));

  // The leading newline ties the match to the start of a sample line, and the trailing one keeps a
  // value of 4 from matching 40.
  const std::string wantReceived =
      fmt::format("\nveilgate_203_0_113_5_dns_requests_received {}\n", receivedBase + 4);
  ASSERT_TRUE(
      eventually([&] { return scrape(base + "/metrics").body.find(wantReceived) != std::string::npos; }));

  // Scraped once more because the polling above keeps none of its bodies. The test raises no
  // counter from here on, so wantReceived still holds for the other paths and methods.
  Scrape s = scrape(base + "/metrics");
  EXPECT_THAT(s.headers, HasSubstr("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(s.headers, HasSubstr("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
  EXPECT_THAT(s.body, HasSubstr("# HELP veilgate_203_0_113_5_dns_requests_received dns.requests.received\n"
                                "# TYPE veilgate_203_0_113_5_dns_requests_received gauge\n"));
  EXPECT_THAT(s.body,
              HasSubstr(fmt::format("\nveilgate_203_0_113_5_dns_requests_proxied {}\n", proxiedBase + 3)));
  for (const char* name : {"http_requests_received", "http_requests_proxied", "https_requests_received",
                           "https_requests_proxied"})
    EXPECT_THAT(s.body, HasSubstr(fmt::format("\nveilgate_203_0_113_5_{} ", name)));

  // Any path and method gets the same exposition.
  Scrape other = scrape(base + "/anything");
  EXPECT_THAT(other.headers, HasSubstr("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(other.body, HasSubstr(wantReceived));
  Scrape posted = scrape(base + "/some/where?x=1", "-X POST --data-binary payload");
  EXPECT_THAT(posted.headers, HasSubstr("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(posted.body, HasSubstr(wantReceived));

  // HEAD: the headers of a GET, no body.
  Scrape head = scrape(base + "/metrics", "--head");
  EXPECT_EQ(head.curlStatus, 0);
  EXPECT_THAT(head.headers, HasSubstr("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(head.headers, HasSubstr("Content-Length: "));
  EXPECT_THAT(head.body, Not(HasSubstr("# HELP")));  // curl --head stores the headers there

  // promtool accepts the exposition (it may lint counters exported as gauges).
  support::TempDir dir("vg-metrics");
  CommandResult check = run(fmt::format("promtool check metrics < {} 2>&1", dir.Write("body", s.body)));
  EXPECT_EQ(check.status, 0) << check.output << "\n" << s.body;
}

TEST(EndpointTest, KeepsTheConnectionOpenBetweenRequests) {
  LoopbackPort port;
  port.Release();
  Running server(port.Address(), "");
  const std::string base = fmt::format("http://{}", port.Address());
  // Waits until the server answers, since a connection refused at start-up would spoil the connect
  // counts below.
  ASSERT_TRUE(eventually([&] { return scrape(base + "/metrics").curlStatus == 0; }));
  // curl reuses one connection for URLs of the same host: one connect, then none.
  CommandResult r =
      run(fmt::format("curl -sS --max-time 10 -o /dev/null -o /dev/null -w '%{{num_connects}} ' "
                      "{0}/metrics {0}/other",
                      base));
  EXPECT_EQ(r.status, 0);
  // The doubled braces in the format string leave %{num_connects} for curl, which prints it once
  // per URL with a blank behind it. Each -o serves one URL, hence the two of them.
  EXPECT_EQ(r.output, "1 0 ");
}

// The only time limit of the server: the headers must arrive within 5 seconds.
TEST(EndpointTest, ClosesAConnectionWhoseHeadersDoNotArriveInFiveSeconds) {
  LoopbackPort port;
  port.Release();
  Running server(port.Address(), "");
  ASSERT_TRUE(eventually([&] { return scrape(fmt::format("http://{}/", port.Address())).curlStatus == 0; }));

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port.Port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Bounds the recv below in case the server does not close. 20 seconds lies above the 15 allowed
  // at the end, so such a run fails and does not hang.
  timeval patience{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  // The empty line that would end the headers is left out, so the request stays incomplete.
  const std::string partial = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));

  auto start = std::chrono::steady_clock::now();
  char c;
  ssize_t n = ::recv(fd, &c, 1, 0);
  auto waited = std::chrono::steady_clock::now() - start;
  ::close(fd);
  // 0 is an orderly close and ECONNRESET an abrupt one; both count as closed by the server.
  // Running into the receive timeout gives -1 with another errno and fails here.
  EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << "recv gave " << n << " errno " << errno;
  EXPECT_GE(waited, 4s);   // not before the limit (less what the first bytes took)
  EXPECT_LT(waited, 15s);  // and not never
}

struct BindFailureCase {
  const char* title;
  // Functions and not strings, because the port is known only once the row's LoopbackPort exists.
  // Rows that do not need it ignore the argument.
  std::function<std::string(const LoopbackPort&)> address;
  std::function<std::string(const LoopbackPort&)> wantMessage;
};

TEST(EndpointTest, AFailedListenIsLoggedAndTheRestKeepsRunning) {
  const BindFailureCase kCases[] = {
      {"port in use", [](const LoopbackPort& p) { return p.Address(); },
       [](const LoopbackPort& p) {
         return fmt::format("listen tcp {}: bind: address already in use", p.Address());
       }},
      {"no port", [](const LoopbackPort&) { return std::string("127.0.0.1"); },
       [](const LoopbackPort&) {
         return std::string("listen tcp: address 127.0.0.1: missing port in address");
       }},
      {"port not a number", [](const LoopbackPort&) { return std::string("127.0.0.1:http9"); },
       [](const LoopbackPort&) { return std::string("listen tcp 127.0.0.1:http9: invalid port \"http9\""); }},
  };
  for (const BindFailureCase& c : kCases) {
    SCOPED_TRACE(c.title);
    LoopbackPort taken;  // stays bound
    support::LogCapture logs(support::Levels::All);
    // The leading blank and the trailing newline make the message match up to the end of its line,
    // with nothing between the text and the service field.
    const std::string want = fmt::format(" ERR > {} service=metrics\n", c.wantMessage(taken));
    // Declared last so that it is destroyed first: its thread has ended before the capture and the
    // taken port go away.
    Running server(c.address(taken), "192.0.2.99");
    EXPECT_TRUE(eventually([&] { return logs.Text().find(want) != std::string::npos; })) << logs.Text();
    EXPECT_TRUE(server.Alive());  // the bridge and everything else go on
  }
}

TEST(EndpointTest, AnEmptyAddressStartsNothing) {
  support::LogCapture logs(support::Levels::All);
  Running server("", "");
  // Asking the loop first also gives work queued at the start a turn before the log is read.
  EXPECT_TRUE(server.Alive());
  EXPECT_THAT(logs.Text(), Not(HasSubstr("starting metrics server")));
}

}  // namespace
}  // namespace veilgate::metrics
