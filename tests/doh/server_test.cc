// Creating, binding and starting the server: the bind-once Listen step, the
// end report of Start, and a plain-HTTP request over a real socket.
#include "doh/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <future>
#include <thread>

#include "fake_upstream.h"
#include "support/descriptors.h"

namespace veilgate::doh {
namespace {

// One HTTP/1.1 exchange on a blocking socket; the whole response text.
std::string httpExchange(uint16_t port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

TEST(Server, CreationErrors) {
  boost::asio::io_context io;
  Config c = NewDefaultConfig();
  c.LocalAddr = "no-such-host.invalid:0";
  EXPECT_FALSE(NewServer(c, io, log::Logger()));
  c.LocalAddr = "127.0.0.1:0";
  EXPECT_TRUE(NewServer(c, io, log::Logger()));
  c.Upstream.clear();
  EXPECT_FALSE(NewServer(c, io, log::Logger()));
}

TEST(Server, ListenBindsPortZeroAndCloseEndsCleanly) {
  testing::FakeUpstream upstream;
  boost::asio::io_context io;
  Config c = NewDefaultConfig();
  c.Listen = {"127.0.0.1:0", "127.0.0.1:0"};
  c.Upstream = {"udp:" + upstream.Address()};
  auto server = NewServer(c, io, log::Logger());
  ASSERT_TRUE(server);
  auto bound = (*server)->Listen();
  ASSERT_TRUE(bound);
  ASSERT_EQ(bound->size(), 2u);
  for (const auto& b : *bound) {
    EXPECT_TRUE(b.starts_with("127.0.0.1:")) << b;
    EXPECT_NE(b, "127.0.0.1:0");
  }
  EXPECT_NE((*bound)[0], (*bound)[1]);
  std::optional<Status> ended;
  (*server)->Start([&](Status st) { ended = st; });
  (*server)->Close();
  io.run();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
}

TEST(Server, ListenReportsTheFirstErrorWhileEarlierAddressesServe) {
  testing::FakeUpstream upstream;
  // A port held by another socket for the second address.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof a;
  getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  // A port that was free a moment ago for the first address (a test on
  // loopback may take that small chance), so that the test can reach it.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in p{};
  p.sin_family = AF_INET;
  p.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&p), sizeof p);
  len = sizeof p;
  getsockname(probe, reinterpret_cast<sockaddr*>(&p), &len);
  const uint16_t firstPort = ntohs(p.sin_port);
  close(probe);

  boost::asio::io_context io;
  Config c = NewDefaultConfig();
  c.Listen = {"127.0.0.1:" + std::to_string(firstPort), taken};
  c.Upstream = {"udp:" + upstream.Address()};
  auto server = NewServer(c, io, log::Logger());
  ASSERT_TRUE(server);
  auto bound = (*server)->Listen();
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().Message(), "listen tcp " + taken + ": bind: address already in use");

  std::promise<Status> ended;
  (*server)->Start([&](Status st) { ended.set_value(st); });
  std::thread runner([&] { io.run(); });
  Status st = ended.get_future().get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "listen tcp " + taken + ": bind: address already in use");

  // The first address was bound before the failure and keeps serving.
  std::string reply = httpExchange(
      firstPort, "GET /dns-query?name=a.example HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_NE(reply.find("\"data\":\"192.0.2.1\""), std::string::npos) << reply;
  reply = httpExchange(firstPort, "OPTIONS /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 404 Not Found\r\n")) << reply;

  // Close ends the remaining listener; the end was already reported.
  (*server)->Close();
  io.stop();
  runner.join();
  close(holder);
}

// Out of descriptors, the listener sheds a pending connection instead of
// spinning on it, and serves again once descriptors are free.
TEST(Server, KeepsAcceptingAfterRunningOutOfDescriptors) {
  using namespace std::chrono_literals;
  testing::FakeUpstream upstream;
  boost::asio::io_context io;
  Config c = NewDefaultConfig();
  c.Listen = {"127.0.0.1:0"};
  c.Upstream = {"udp:" + upstream.Address()};
  auto server = NewServer(c, io, log::Logger());
  ASSERT_TRUE(server);
  auto bound = (*server)->Listen();
  ASSERT_TRUE(bound);
  const uint16_t port =
      static_cast<uint16_t>(std::stoi(bound->front().substr(bound->front().rfind(':') + 1)));
  (*server)->Start([](Status) {});
  std::thread runner([&] { io.run(); });
  const std::string request =
      "GET /dns-query?name=a.example HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // A first exchange, while descriptors are free, so that the window below
  // holds only the failure path's own work (UBSan's first look at a type
  // there needs a descriptor; this test runs with that report off).
  EXPECT_TRUE(httpExchange(port, request).starts_with("HTTP/1.1 200 OK\r\n"));

  const int early = support::NewClient();
  support::FullDescriptorTable full;
  const bool connected = support::ConnectTo(early, port);
  const bool shed = connected && support::ClosedByPeer(early, 5s);
  full.Release();

  EXPECT_EQ(full.FillErrno(), EMFILE);
  EXPECT_TRUE(shed) << "a connection the process has no descriptor for is closed";
  const std::string reply = httpExchange(port, request);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  ::close(early);
  (*server)->Close();
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace veilgate::doh
