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

extern char** environ;

namespace veilgate::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A program with its output in a file, killed by its process id when the
// object goes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& outPath) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit status, or nothing when it did not end within `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
};

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SNIForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vg-forwarder-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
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
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // An openssl s_server -www on ip:<free port>; the port.
  uint16_t startOrigin(const std::string& ip) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      uint16_t port = 0;
      {
        asio::io_context probe;
        asio::ip::tcp::acceptor a(probe, asio::ip::tcp::endpoint(asio::ip::make_address(ip), 0));
        port = a.local_endpoint().port();
      }
      const std::string accept = ip + ":" + std::to_string(port);
      origins_.push_back(std::make_unique<Child>(
          std::vector<std::string>{"openssl", "s_server", "-accept", accept, "-cert", dir_ + "/cert.pem",
                                   "-key", dir_ + "/key.pem", "-www", "-quiet"},
          dir_ + "/origin." + std::to_string(port)));
      for (int i = 0; i < 200; ++i) {
        asio::io_context probe;
        asio::ip::tcp::socket s(probe);
        boost::system::error_code ec;
        s.connect(asio::ip::tcp::endpoint(asio::ip::make_address(ip), port), ec);
        if (!ec) return port;
        std::this_thread::sleep_for(20ms);
      }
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
    return status == 0 && readText(out).find("CONNECTION ESTABLISHED") != std::string::npos;
  }

  std::string dir_;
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
  EXPECT_EQ(curl.Wait(), 0) << readText(out);
  // s_server -www answers with a page that starts with its own command line.
  EXPECT_NE(readText(out).find("s_server -accept 127.0.0.2:" + std::to_string(origin) + " "),
            std::string::npos)
      << readText(out);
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
  for (int i = 0; i < 500 && !ended_; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ended_, true);  // Run ends with success once closed
}

}  // namespace
}  // namespace veilgate::net
