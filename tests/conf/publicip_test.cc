// Public address discovery against a local echo server on 127.0.0.1; the
// real echo services and resolvers are never contacted.
#include "net/publicip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace veilgate::net {
namespace {

using namespace std::chrono_literals;

// Every failed echo request ends in this one text, or in its IPv6 twin, whatever the cause: an
// empty body, a refused connection, an unsupported scheme or a timeout. The tests compare the
// whole message, so the cause must not be added to it.
const char kIPv4Error[] =
    "could not determine the public IPv4 address, please specify it in the configuration";
const char kIPv6Error[] =
    "could not determine the public IPv6 address, please specify it in the configuration";

// A one-thread HTTP/1.1 server on 127.0.0.1 that answers every request with
// a fixed status and body, or, when silent, reads the request and never
// answers.
class EchoServer {
 public:
  // The thread starts last because serve() uses listen_ and stop_ at once. The socket already
  // listens by then, so a client that connects before the thread runs waits in the backlog instead
  // of being refused.
  EchoServer(int status, std::string body, bool silent = false)
      : status_(status), body_(std::move(body)), silent_(silent) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing leaves sin_port at 0, which makes the system pick a free port at bind. getsockname
    // below then reads back the port that was chosen, so servers in parallel test runs do not
    // collide.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listen_, 8);
    socklen_t len = sizeof sa;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // An ASSERT cannot be used in a constructor, because it returns from the function with a value
    // expression; hence the EXPECT.
    EXPECT_EQ(::pipe(stop_), 0);
    thread_ = std::thread([this] { serve(); });
  }
  // One byte in the pipe wakes the server thread, whether it waits for a connection or holds a
  // silent one. The descriptors are closed only after the join, since the thread may use them
  // until it ends.
  ~EchoServer() {
    ssize_t n = ::write(stop_[1], "x", 1);
    EXPECT_EQ(n, 1);
    thread_.join();
    ::close(listen_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // The count goes up before the response is written, so a client that has its answer finds its
  // own request already counted.
  int Requests() const { return requests_.load(); }

 private:
  // Waits until the destructor has written to the pipe, or until timeoutMs has passed; -1 waits
  // without a limit. The byte is not read, so the pipe stays readable and later polls see the stop
  // too.
  bool stopped(int timeoutMs) {
    pollfd p{stop_[0], POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0;
  }

  // Runs on the server thread and handles one connection at a time, from accept to close, until
  // the stop pipe becomes readable.
  void serve() {
    for (;;) {
      // Polling both descriptors together lets the thread sleep without a timeout and still wake
      // for a new connection or the stop. If both are ready, the stop wins.
      pollfd fds[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN)) return;
      int conn = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string request;
      char buf[4096];
      // The blank line that ends the headers may be split across two reads, so the search covers
      // everything received so far. The size limit ends the loop for a client that never sends a
      // blank line.
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      // A connection that closes before its headers are complete is counted as well, because the
      // read loop simply ends and control arrives here.
      ++requests_;
      if (silent_) {
        stopped(-1);  // hold the connection open until the test ends
        ::close(conn);
        // stopped(-1) came back because of the stop, so the thread can end here. A silent server
        // therefore handles one connection at most.
        return;
      }
      std::string response = "HTTP/1.1 " + std::to_string(status_) +
                             " X\r\nContent-Length: " + std::to_string(body_.size()) +
                             "\r\nConnection: close\r\n\r\n" + body_;
      ssize_t n = ::write(conn, response.data(), response.size());
      (void)n;  // a client that left early is not this server's concern
      ::close(conn);
    }
  }

  int status_;
  std::string body_;
  bool silent_;
  int listen_ = -1;
  // Index 0 is the read end that the server thread polls, index 1 the write end that the
  // destructor uses.
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  // Atomic because the server thread raises it while the test thread reads it.
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A port on 127.0.0.1 that refuses connections: bound, never listening.
class ClosedPort {
 public:
  // Keeping the socket bound reserves the port for the life of the object, so no other program can
  // start to listen there and accept the connection that the test expects to be refused.
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_;
  uint16_t port_;
};

// Tests that call AskPublicIPEcho directly pass an empty probeHost, as only DiscoverPublicIP is
// given a host to probe. Port 53 appears in the dial error texts expected below, so the two must
// change together.
PublicIPProbe probeFor(AddressFamily family, std::string probeHost, std::string echoURL) {
  PublicIPProbe p;
  p.family = family;
  p.probeHost = std::move(probeHost);
  p.probePort = 53;
  p.echoURL = std::move(echoURL);
  p.echoLimit = 5s;
  return p;
}

struct EchoCase {
  const char* name;
  AddressFamily family;
  int status;
  std::string body;
  std::optional<std::string> want;  // nullopt: the family's error
};

// The body is the answer whatever the status code, and only an empty one is a failure. It is not
// trimmed, so a trailing newline stays. For IPv6 alone, one opening and one closing bracket are
// removed, each side on its own: "2001:db8::9]" loses its last character, and "[[2001:db8::9]]"
// keeps the inner pair.
const EchoCase kEchoCases[] = {
    {"IPv4 body", AddressFamily::IPv4, 200, "198.51.100.7", "198.51.100.7"},
    {"body kept untrimmed", AddressFamily::IPv4, 200, "198.51.100.7\n", "198.51.100.7\n"},
    {"error page is the answer", AddressFamily::IPv4, 503, "busy", "busy"},
    {"IPv4 brackets kept", AddressFamily::IPv4, 200, "[192.0.2.1]", "[192.0.2.1]"},
    {"empty body", AddressFamily::IPv4, 200, "", std::nullopt},
    {"IPv6 body", AddressFamily::IPv6, 200, "2001:db8::9", "2001:db8::9"},
    {"IPv6 brackets removed", AddressFamily::IPv6, 200, "[2001:db8::9]", "2001:db8::9"},
    {"IPv6 lone closing bracket removed", AddressFamily::IPv6, 200, "2001:db8::9]", "2001:db8::9"},
    {"IPv6 only one bracket each side", AddressFamily::IPv6, 200, "[[2001:db8::9]]", "[2001:db8::9]"},
    {"IPv6 empty body", AddressFamily::IPv6, 200, "", std::nullopt},
};

TEST(AskPublicIPEcho, Table) {
  for (const auto& c : kEchoCases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each row starts the count at 0, so the check for exactly one request also
    // shows that an empty body or a 503 is not retried.
    EchoServer server(c.status, c.body);
    auto got = AskPublicIPEcho(probeFor(c.family, "", server.URL()));
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.family == AddressFamily::IPv4 ? kIPv4Error : kIPv6Error);
    }
    EXPECT_EQ(server.Requests(), 1);
  }
}

TEST(AskPublicIPEcho, FailedRequests) {
  ClosedPort closed;
  auto refused = AskPublicIPEcho(probeFor(AddressFamily::IPv6, "", closed.URL()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), kIPv6Error);

  // A client that followed file URLs would return the contents of this file as the address on
  // hosts that have it. The scheme must be refused with the usual error.
  auto badScheme = AskPublicIPEcho(probeFor(AddressFamily::IPv4, "", "file:///etc/hostname"));
  ASSERT_FALSE(badScheme.has_value());
  EXPECT_EQ(badScheme.error().Message(), kIPv4Error);
}

// The server accepts the request and stays silent, so the connection neither fails nor closes by
// itself and only echoLimit can end the call. The limit is cut from 5s to 300ms to keep the test
// short.
TEST(AskPublicIPEcho, GivesUpAtTheTimeLimit) {
  EchoServer silent(200, "", /*silent=*/true);
  auto probe = probeFor(AddressFamily::IPv4, "", silent.URL());
  probe.echoLimit = 300ms;
  auto got = AskPublicIPEcho(probe);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), kIPv4Error);
}

struct PrivateCase {
  AddressFamily family;
  const char* candidate;
  bool want;
};

const PrivateCase kPrivateCases[] = {
    {AddressFamily::IPv4, "10.1.2.3", true},
    {AddressFamily::IPv4, "172.16.0.1", true},
    {AddressFamily::IPv4, "172.31.255.255", true},
    {AddressFamily::IPv4, "192.168.1.20", true},
    {AddressFamily::IPv4, "172.32.0.1", false},
    {AddressFamily::IPv4, "100.64.0.9", false},
    {AddressFamily::IPv4, "127.0.0.1", false},
    {AddressFamily::IPv4, "169.254.1.1", false},
    {AddressFamily::IPv4, "203.0.113.5", false},
    {AddressFamily::IPv4, "not an address", false},
    {AddressFamily::IPv4, "", false},
    {AddressFamily::IPv6, "fd00::5", true},
    {AddressFamily::IPv6, "fc00::1", true},
    {AddressFamily::IPv6, "fe80::1", false},
    {AddressFamily::IPv6, "2001:db8::5", false},
    {AddressFamily::IPv6, "::1", false},
    {AddressFamily::IPv6, "::ffff:10.0.0.1", false},
    {AddressFamily::IPv6, "10.0.0.1", false},
};

TEST(IsPrivateSourceAddress, Table) {
  for (const auto& c : kPrivateCases) {
    SCOPED_TRACE(c.candidate);
    EXPECT_EQ(IsPrivateSourceAddress(c.family, c.candidate), c.want);
  }
}

// The server is there only to prove that it is not asked. A source address that is not private is
// returned directly, so its count must stay 0.
TEST(DiscoverPublicIP, PublicSourceAddressNeedsNoEcho) {
  // Towards 127.0.0.1 the system picks 127.0.0.1, which is not private.
  EchoServer server(200, "198.51.100.7");
  auto got = DiscoverPublicIP(probeFor(AddressFamily::IPv4, "127.0.0.1", server.URL()));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, "127.0.0.1");
  EXPECT_EQ(server.Requests(), 0);
}

TEST(DiscoverPublicIP, IPv6SourceAddressWithoutBrackets) {
  EchoServer server(200, "2001:db8::9");
  auto got = DiscoverPublicIP(probeFor(AddressFamily::IPv6, "::1", server.URL()));
  // Only a failed dial to ::1 counts as a host without IPv6 loopback. Any other error falls
  // through to the ASSERT and fails the test.
  if (!got && got.error().Message().starts_with("dial udp6 [::1]:53: ")) GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, "::1");
  EXPECT_EQ(server.Requests(), 0);
}

// A private address of this host of the given family, if it has one: the
// system then picks it as the source towards itself.
std::optional<std::string> localPrivateAddress(AddressFamily family) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  // The loop ends through its condition instead of a return, so freeifaddrs below is reached after
  // a match as well.
  for (ifaddrs* ifa = list; ifa && !found; ifa = ifa->ifa_next) {
    // getifaddrs lists interfaces without an address too, and their ifa_addr is null.
    if (!ifa->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (family == AddressFamily::IPv4 && ifa->ifa_addr->sa_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ifa->ifa_addr)->sin_addr, text, sizeof text);
    else if (family == AddressFamily::IPv6 && ifa->ifa_addr->sa_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ifa->ifa_addr)->sin6_addr, text, sizeof text);
    else
      continue;
    // Uses the same check as the table above, so link-local and loopback addresses are passed
    // over. The assignment copies the text out of the local buffer.
    if (IsPrivateSourceAddress(family, text)) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// Probing the host's own private address makes that address the source, which forces the step to
// the echo server. The IPv6 answer carries brackets to show that they are removed on this path as
// well.
TEST(DiscoverPublicIP, PrivateSourceAddressAsksTheEcho) {
  for (auto family : {AddressFamily::IPv4, AddressFamily::IPv6}) {
    auto own = localPrivateAddress(family);
    if (!own) continue;
    SCOPED_TRACE(*own);
    EchoServer server(200, family == AddressFamily::IPv4 ? "198.51.100.7" : "[2001:db8::9]");
    auto got = DiscoverPublicIP(probeFor(family, *own, server.URL()));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, family == AddressFamily::IPv4 ? "198.51.100.7" : "2001:db8::9");
    EXPECT_EQ(server.Requests(), 1);
  }
  // The test is skipped only if neither family had an address to try; with one of them present,
  // the loop has made real checks.
  if (!localPrivateAddress(AddressFamily::IPv4) && !localPrivateAddress(AddressFamily::IPv6))
    GTEST_SKIP() << "this host has no private address";
}

// The expected text is the dial error and not kIPv4Error, so a probe that fails must end the
// search instead of falling back to the echo server.
TEST(DiscoverPublicIP, ProbeOfTheWrongFamilyFails) {
  auto got = DiscoverPublicIP(probeFor(AddressFamily::IPv4, "2001:db8::1", "http://127.0.0.1:1/"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "dial udp [2001:db8::1]:53: address 2001:db8::1: not an IP address of the family");
}

}  // namespace
}  // namespace veilgate::net
