// Reads into a DrainingBuffer: after one that emptied the socket, the next
// read waits for the socket's readiness instead of trying at once. Whatever
// arrives afterwards, before or after that read is started, must still be
// read; a lost wake-up would leave the read waiting until the time limit.
#include "net/draining_read.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "asio/use_nothrow.h"
#include "support/run_task.h"

namespace veilgate::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

struct Pair {
  explicit Pair(asio::io_context& io) : reader(io), writer(io) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    writer.connect(acceptor.local_endpoint());
    reader = acceptor.accept();
  }
  tcp::socket reader;
  tcp::socket writer;
};

asio::awaitable<std::string> readSome(tcp::socket& s, size_t room) {
  std::string out(room, '\0');
  auto [ec, n] = co_await s.async_read_some(DrainingBuffer(asio::buffer(out)), use_nothrow);
  if (ec) co_return "error: " + ec.message();
  out.resize(n);
  co_return out;
}

// The second piece is sent after the reader has gone back to waiting, or
// while nothing reads (the loop runs a few rounds first), or at once.
TEST(DrainingRead, WhatArrivesAfterAnEmptyingReadIsRead) {
  enum class When { WhileWaiting, WhileNotReading, Together };
  for (When when : {When::WhileWaiting, When::WhileNotReading, When::Together}) {
    asio::io_context io;
    Pair p(io);
    std::string first, second, third;
    ASSERT_TRUE(support::RunTask(
        io,
        [&]() -> asio::awaitable<void> {
          co_await asio::async_write(p.writer, asio::buffer(std::string("one")), asio::use_awaitable);
          if (when == When::Together)
            co_await asio::async_write(p.writer, asio::buffer(std::string("two")), asio::use_awaitable);
          first = co_await readSome(p.reader, 64);
          if (when == When::WhileNotReading) {
            co_await asio::async_write(p.writer, asio::buffer(std::string("two")), asio::use_awaitable);
            asio::steady_timer pause(io, 20ms);  // the loop sees the readiness while no read waits
            co_await pause.async_wait(asio::use_awaitable);
          }
          if (when == When::WhileWaiting) {
            asio::steady_timer later(io, 20ms);
            later.async_wait([&](const boost::system::error_code&) {
              asio::write(p.writer, asio::buffer(std::string("two")));
            });
            second = co_await readSome(p.reader, 64);
          } else if (when != When::Together || first == "one") {
            second = co_await readSome(p.reader, 64);
          }
          p.writer.shutdown(tcp::socket::shutdown_send);
          third = co_await readSome(p.reader, 64);
        }(),
        10s))
        << static_cast<int>(when);
    EXPECT_EQ(first + second, "onetwo") << static_cast<int>(when);
    EXPECT_EQ(third, "error: End of file") << static_cast<int>(when);
  }
}

// A read that fills its buffer leaves the rest to be read at once.
TEST(DrainingRead, AFullBufferLeavesTheRestReadable) {
  asio::io_context io;
  Pair p(io);
  std::string a, b;
  ASSERT_TRUE(support::RunTask(
      io,
      [&]() -> asio::awaitable<void> {
        co_await asio::async_write(p.writer, asio::buffer(std::string("abcdefgh")), asio::use_awaitable);
        asio::steady_timer pause(io, 20ms);  // the loop sees the readiness before anything reads
        co_await pause.async_wait(asio::use_awaitable);
        a = co_await readSome(p.reader, 4);
        b = co_await readSome(p.reader, 64);
      }(),
      10s));
  EXPECT_EQ(a + b, "abcdefgh");
}

}  // namespace
}  // namespace veilgate::net
