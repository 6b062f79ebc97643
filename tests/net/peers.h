// Peers for the dialer and SOCKS5 tests, all on loopback: a TCP and a UDP
// echo server, and a throw-away system user for the proxy's user name
// authentication.
#pragma once

#include <fcntl.h>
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

#include "asio/use_nothrow.h"
#include "support/run_task.h"

namespace veilgate::net::peers {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

using support::RunTask;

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

}  // namespace veilgate::net::peers
