// Reads into a LeasedBuffer: the buffer is leased inside the read, once the
// socket has bytes, and given back while the read waits. Whatever arrives,
// before or after a read is started, must be read: a lost wake-up would
// leave the read waiting until the time limit.
#include "net/leased_read.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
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

struct SocketPair {
  explicit SocketPair(asio::io_context& io) : reader(io), writer(io) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    writer.connect(acceptor.local_endpoint());
    reader = acceptor.accept();
  }
  tcp::socket reader;
  tcp::socket writer;
};

// One read; the lease goes back afterwards, as a relay gives it back
// between messages.
asio::awaitable<std::string> readLeased(tcp::socket& s, BufferPool::Lease& lease, BufferPool& pool) {
  auto [ec, n] = co_await s.async_read_some(LeasedBuffer(lease, pool), use_nothrow);
  std::string out = ec ? "error: " + ec.message() : std::string(reinterpret_cast<char*>(lease.data()), n);
  lease.Release();
  co_return out;
}

// The second piece is sent after the reader has gone back to waiting, or
// while nothing reads (the loop runs a few rounds first), or at once.
TEST(LeasedRead, WhatArrivesAfterAnEmptyingReadIsReadAndWaitingHoldsNoBuffer) {
  enum class When { WhileWaiting, WhileNotReading, Together };
  for (When when : {When::WhileWaiting, When::WhileNotReading, When::Together}) {
    asio::io_context io;
    SocketPair p(io);
    BufferPool pool;
    BufferPool::Lease lease;
    std::string first, second, third;
    bool heldWhileWaiting = false;
    ASSERT_TRUE(support::RunTask(
        io,
        [&]() -> asio::awaitable<void> {
          co_await asio::async_write(p.writer, asio::buffer(std::string("one")), asio::use_awaitable);
          if (when == When::Together)
            co_await asio::async_write(p.writer, asio::buffer(std::string("two")), asio::use_awaitable);
          first = co_await readLeased(p.reader, lease, pool);
          if (when == When::WhileNotReading) {
            co_await asio::async_write(p.writer, asio::buffer(std::string("two")), asio::use_awaitable);
            asio::steady_timer pause(io, 20ms);  // the loop sees the readiness while no read waits
            co_await pause.async_wait(asio::use_awaitable);
          }
          if (when == When::WhileWaiting) {
            asio::steady_timer later(io, 20ms);
            later.async_wait([&](const boost::system::error_code&) {
              heldWhileWaiting = static_cast<bool>(lease);
              asio::write(p.writer, asio::buffer(std::string("two")));
            });
            second = co_await readLeased(p.reader, lease, pool);
          } else if (when != When::Together || first == "one") {
            second = co_await readLeased(p.reader, lease, pool);
          }
          p.writer.shutdown(tcp::socket::shutdown_send);
          third = co_await readLeased(p.reader, lease, pool);
        }(),
        10s))
        << static_cast<int>(when);
    EXPECT_EQ(first + second, "onetwo") << static_cast<int>(when);
    EXPECT_EQ(third, "error: End of file") << static_cast<int>(when);
    EXPECT_FALSE(heldWhileWaiting) << static_cast<int>(when);
  }
}

// The last bytes and the end of the stream are both there before the read:
// the read that takes the bytes does not report the end, and no new
// readiness will come for it, so the next read must look at once.
TEST(LeasedRead, AnEndOfStreamThatCameWithTheBytesIsRead) {
  asio::io_context io;
  SocketPair p(io);
  BufferPool pool;
  BufferPool::Lease lease;
  std::string a, b;
  ASSERT_TRUE(support::RunTask(
      io,
      [&]() -> asio::awaitable<void> {
        co_await asio::async_write(p.writer, asio::buffer(std::string("last")), asio::use_awaitable);
        p.writer.shutdown(tcp::socket::shutdown_send);
        asio::steady_timer pause(io, 20ms);  // both are queued before anything reads
        co_await pause.async_wait(asio::use_awaitable);
        a = co_await readLeased(p.reader, lease, pool);
        b = co_await readLeased(p.reader, lease, pool);
      }(),
      10s));
  EXPECT_EQ(a, "last");
  EXPECT_EQ(b, "error: End of file");
}

// A read that fills the buffer leaves the rest to be read at once.
TEST(LeasedRead, AFullBufferLeavesTheRestReadable) {
  asio::io_context io;
  SocketPair p(io);
  BufferPool pool;
  BufferPool::Lease lease;
  const std::string sent = std::string(BufferPool::kBufferSize, 'a') + "bcdefgh";
  std::string a, b;
  ASSERT_TRUE(support::RunTask(
      io,
      [&]() -> asio::awaitable<void> {
        co_await asio::async_write(p.writer, asio::buffer(sent), asio::use_awaitable);
        asio::steady_timer pause(io, 20ms);  // the loop sees the readiness before anything reads
        co_await pause.async_wait(asio::use_awaitable);
        a = co_await readLeased(p.reader, lease, pool);
        b = co_await readLeased(p.reader, lease, pool);
      }(),
      10s));
  EXPECT_EQ(a.size(), BufferPool::kBufferSize);
  EXPECT_EQ(a + b, sent);
}

}  // namespace
}  // namespace veilgate::net
