// Real peers for the dialer and SOCKS5 tests, all on loopback: a TCP and a
// UDP echo server, a danted proxy run as a child process, a throw-away
// system user for its user name authentication, and a way to run one test
// coroutine to its end with a bound on the wait.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace veilgate::net::peers {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
inline constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// Runs `task` on `io` until it ends or `limit` passes; servers spawned on the
// same context keep running meanwhile. False when the task did not finish.
inline bool RunTask(asio::io_context& io, asio::awaitable<void> task,
                    std::chrono::seconds limit = std::chrono::seconds(30)) {
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    done = true;
    failure = e;
    io.stop();
  });
  io.restart();
  io.run_for(limit);
  if (failure) std::rethrow_exception(failure);
  return done;
}

inline asio::awaitable<void> echoSession(tcp::socket s) {
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_nothrow);
    if (ec) co_return;
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf, n), use_nothrow);
    if (wec) co_return;
  }
}

inline asio::awaitable<void> echoAcceptLoop(tcp::acceptor a) {
  for (;;) {
    auto [ec, s] = co_await a.async_accept(use_nothrow);
    if (ec) co_return;
    asio::co_spawn(a.get_executor(), echoSession(std::move(s)), asio::detached);
  }
}

// A TCP echo server on addr:0; returns its port.
inline uint16_t StartTcpEcho(asio::io_context& io, const std::string& addr = "127.0.0.1") {
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address(addr), 0));
  const uint16_t port = a.local_endpoint().port();
  asio::co_spawn(io, echoAcceptLoop(std::move(a)), asio::detached);
  return port;
}

inline asio::awaitable<void> udpEchoLoop(udp::socket s) {
  char buf[65536];
  udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await s.async_receive_from(asio::buffer(buf), from, use_nothrow);
    if (ec) co_return;
    co_await s.async_send_to(asio::buffer(buf, n), from, use_nothrow);
  }
}

// A UDP echo server on 127.0.0.1:0; returns its port.
inline uint16_t StartUdpEcho(asio::io_context& io) {
  udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = s.local_endpoint().port();
  asio::co_spawn(io, udpEchoLoop(std::move(s)), asio::detached);
  return port;
}

// A port that was free a moment ago (for a child process to bind).
inline uint16_t FreeTcpPort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

inline bool CanConnect(uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

// A system user with a password, for the proxy's user name method; removed
// again when the object goes.
class TestUser {
 public:
  TestUser() : name_("vgsocks" + std::to_string(::getpid())), password_("pw-" + std::to_string(::getpid())) {
    if (::geteuid() != 0) return;
    std::string add = "useradd -M -s /usr/sbin/nologin " + name_ + " >/dev/null 2>&1";
    if (std::system(add.c_str()) != 0) return;
    created_ = true;
    std::string pw = "echo '" + name_ + ":" + password_ + "' | chpasswd";
    ok_ = std::system(pw.c_str()) == 0;
  }
  ~TestUser() {
    if (created_) std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
  }
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;

  bool Ok() const { return ok_; }
  const std::string& Name() const { return name_; }
  const std::string& Password() const { return password_; }

 private:
  std::string name_;
  std::string password_;
  bool created_ = false;
  bool ok_ = false;
};

// danted in the foreground on 127.0.0.1:<free port>, relaying out of lo only.
// Stopped by its process id when the object goes, whatever the test did.
class Danted {
 public:
  // socksMethod: "none" or "username".
  explicit Danted(const std::string& socksMethod) {
    char dirTemplate[] = "/tmp/vg-danted-XXXXXX";
    if (!::mkdtemp(dirTemplate)) return;
    dir_ = dirTemplate;
    port_ = FreeTcpPort();
    const std::string conf = dir_ + "/danted.conf";
    std::ofstream(conf)
        << "logoutput: " << dir_ << "/danted.log\n"
        << "internal: 127.0.0.1 port = " << port_ << "\n"
        << "external: lo\n"
        << "socksmethod: " << socksMethod << "\n"
        << "clientmethod: none\n"
        << "user.privileged: root\n"
        << "user.unprivileged: nobody\n"
        << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
        << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate udpreply }\n";
    const std::string pidFile = dir_ + "/danted.pid";
    const char* argv[] = {"danted", "-f", conf.c_str(), "-p", pidFile.c_str(), nullptr};
    // Its own output goes to a file: an inherited pipe would keep whoever
    // reads this test's output waiting for as long as danted lives.
    const std::string out = dir_ + "/danted.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // A process group of its own, so the children it forks go with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const int rc = ::posix_spawnp(&pid_, "danted", &actions, &attr, const_cast<char**>(argv), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return;
    }
    // Ready once it accepts; bounded, and given up if it exits.
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      if (CanConnect(port_)) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Danted() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      bool reaped = false;
      for (int i = 0; i < 100 && !reaped; ++i) {
        reaped = ::waitpid(pid_, &status, WNOHANG) == pid_;
        if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!reaped) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
      // Whatever of its group is still winding down ends now.
      ::kill(-pid_, SIGKILL);
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  Danted(const Danted&) = delete;
  Danted& operator=(const Danted&) = delete;

  bool Ready() const { return ready_; }
  uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Log() const {
    std::stringstream ss;
    for (const char* name : {"/danted.out", "/danted.log"}) {
      std::ifstream in(dir_ + name);
      ss << in.rdbuf();
    }
    return ss.str();
  }

 private:
  std::string dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace veilgate::net::peers
