// The SNI forwarder with real TLS peers: openssl s_server origins on
// 127.0.0.2 (and on 127.0.0.1 behind the name "localhost"), openssl s_client
// and curl as clients, the forwarder on 127.0.0.1 on a port the system chose.
#include "net/sni_forwarder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers.h"
#include "support/child.h"
#include "support/descriptors.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace veilgate::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using support::Child;
using support::ReadText;

class SNIForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.Ok());
    ASSERT_EQ(
        std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                     "-subj /CN=shop.example.test -addext subjectAltName=DNS:shop.example.test,"
                     "DNS:named.example.test -keyout " +
                     dir_ + "/key.pem -out " + dir_ + "/cert.pem >/dev/null 2>&1")
                        .c_str()),
        0);
  }
  void TearDown() override {
    forwarder_.Close();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // An openssl s_server -www on ip:<free port>; the port.
  uint16_t startOrigin(const std::string& ip) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const uint16_t port = support::FreePort(ip);
      const std::string accept = ip + ":" + std::to_string(port);
      origins_.push_back(std::make_unique<Child>(
          std::vector<std::string>{"openssl", "s_server", "-accept", accept, "-cert", dir_ + "/cert.pem",
                                   "-key", dir_ + "/key.pem", "-www", "-quiet"},
          dir_ + "/origin." + std::to_string(port)));
      if (support::WaitUntil([&] { return support::CanConnect(ip, port); }, 4s, 20ms)) return port;
    }
    ADD_FAILURE() << "openssl s_server did not start";
    return 0;
  }

  // Listens on 127.0.0.1:0 and runs the forwarder on two threads.
  uint16_t start() {
    auto port = forwarder_.Listen(io_, "127.0.0.1:0");
    EXPECT_TRUE(port) << port.error().Message();
    asio::co_spawn(io_, forwarder_.Run(),
                   [this](std::exception_ptr, Status end) { ended_ = end.has_value(); });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    return port.value_or(0);
  }

  // openssl s_client with this server name; true when the handshake with
  // an origin completed (the forwarder itself never answers a hello).
  bool handshake(uint16_t port, const std::string& serverName) {
    const std::string out = dir_ + "/s_client." + std::to_string(++clients_);
    Child client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-servername",
                  serverName, "-brief"},
                 out);
    auto status = client.Wait();
    EXPECT_TRUE(status) << "s_client did not end";
    return status == 0 && ReadText(out).find("CONNECTION ESTABLISHED") != std::string::npos;
  }

  support::TempDir scratch_{"vg-forwarder-test"};
  std::string dir_ = scratch_.Path();
  log::Logger logger_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  SNIForwarder forwarder_{logger_};
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<Child>> origins_;
  std::optional<bool> ended_;
  int clients_ = 0;
};

TEST_F(SNIForwarderTest, RoutesByExactServerName) {
  const uint16_t origin = startOrigin("127.0.0.2");
  const uint16_t local = startOrigin("127.0.0.1");
  const std::string target = "127.0.0.2:" + std::to_string(origin);
  forwarder_.AddRoute("shop.example.test", target);
  forwarder_.AddRoute("dot.example.test.", target);
  forwarder_.AddRoute("named.example.test", "localhost:" + std::to_string(local));
  forwarder_.AddRoute("refused.example.test", "127.0.0.2:1");
  const uint16_t port = start();
  ASSERT_NE(port, 0);

  struct Case {
    const char* serverName;
    bool relayed;
  };
  const Case cases[] = {
      {"shop.example.test", true},
      {"named.example.test", true},     // host name target: the system's resolver
      {"Shop.Example.Test", false},     // names compare byte for byte
      {"shop.example.test.", false},    // no route carries the trailing dot
      {"dot.example.test", false},      // a route written with a dot matches only a dot
      {"other.example.test", false},    // no route at all
      {"refused.example.test", false},  // the target does not answer
  };
  for (const Case& c : cases) EXPECT_EQ(handshake(port, c.serverName), c.relayed) << c.serverName;
  EXPECT_EQ(forwarder_.ForwardedForTest(), 2u);
}

TEST_F(SNIForwarderTest, RelaysTheWholeExchangeUntouched) {
  const uint16_t origin = startOrigin("127.0.0.2");
  forwarder_.AddRoute("shop.example.test", "127.0.0.2:" + std::to_string(origin));
  const uint16_t port = start();
  const std::string p = std::to_string(port);
  const std::string out = dir_ + "/curl.out";
  Child curl({"curl", "-sS", "--max-time", "15", "--cacert", dir_ + "/cert.pem", "--resolve",
              "shop.example.test:" + p + ":127.0.0.1", "https://shop.example.test:" + p + "/"},
             out);
  EXPECT_EQ(curl.Wait(), 0) << ReadText(out);
  // s_server -www answers with a page that starts with its own command line.
  EXPECT_NE(ReadText(out).find("s_server -accept 127.0.0.2:" + std::to_string(origin) + " "),
            std::string::npos)
      << ReadText(out);
}

TEST_F(SNIForwarderTest, ClosesWhatIsNotAClientHello) {
  forwarder_.AddRoute("shop.example.test", "127.0.0.2:1");
  const uint16_t port = start();
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: shop.example.test\r\n\r\n")));
  char byte;
  boost::system::error_code ec;
  EXPECT_EQ(s.read_some(asio::buffer(&byte, 1), ec), 0u);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

// Out of descriptors, the forwarder's listener sheds a pending connection
// instead of spinning on it, and takes connections again once descriptors
// are free.
TEST_F(SNIForwarderTest, KeepsAcceptingAfterRunningOutOfDescriptors) {
  forwarder_.AddRoute("shop.example.test", "127.0.0.2:1");
  const uint16_t port = start();
  // One connection first, while descriptors are free, so that the window
  // below holds only the failure path's own work (UBSan's first look at a
  // type there needs a descriptor; this test runs with that report off).
  const int warm = support::NewClient();
  ASSERT_TRUE(support::ConnectTo(warm, port));
  ASSERT_TRUE(support::WaitUntil([&] { return forwarder_.AcceptedForTest() == 1; }, 5s));
  // The forwarder closes its side once it reads the end of the stream; only
  // then is its descriptor free again, and the table below really full.
  ::shutdown(warm, SHUT_WR);
  ASSERT_TRUE(support::ClosedByPeer(warm, 5s));
  ::close(warm);

  const int early = support::NewClient(), late = support::NewClient();
  support::FullDescriptorTable full;
  const bool connected = support::ConnectTo(early, port);
  const bool shed = connected && support::ClosedByPeer(early, 5s);
  const uint64_t acceptedWhileFull = forwarder_.AcceptedForTest();
  full.Release();

  EXPECT_EQ(full.FillErrno(), EMFILE);
  EXPECT_TRUE(shed) << "a connection the process has no descriptor for is closed";
  EXPECT_EQ(acceptedWhileFull, 1u);
  ASSERT_TRUE(support::ConnectTo(late, port));
  EXPECT_TRUE(support::WaitUntil([&] { return forwarder_.AcceptedForTest() == 2; }, 5s));
  ::close(early);
  ::close(late);
}

TEST_F(SNIForwarderTest, ListenErrorsAndClose) {
  EXPECT_EQ(forwarder_.Listen(io_, "localhost:0").error().Message(),
            "listen tcp localhost:0: not an IP address with a port");
  const uint16_t port = start();
  EXPECT_EQ(forwarder_.Listen(io_, "127.0.0.1:0").error().Message(), "forwarder is already listening");
  SNIForwarder second(logger_);
  auto taken = second.Listen(io_, "127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Message(),
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");

  forwarder_.Close();
  support::WaitUntil([&] { return ended_.has_value(); }, 5s);
  EXPECT_EQ(ended_, true);  // Run ends with success once closed
}

}  // namespace
}  // namespace veilgate::net
