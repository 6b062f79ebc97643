#include "httpproxy/pool.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <deque>
#include <thread>

#include "support/wait.h"

namespace veilgate::httpproxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Real loopback connections: the far ends stay with the test, so a
// connection stays open until the test closes its far end.
class PoolTest : public ::testing::Test {
 protected:
  PoolTest() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  // A connected socket; its local port names it in the checks.
  tcp::socket Connect() {
    tcp::socket s(io_);
    s.connect(acceptor_.local_endpoint());
    farEnds_.push_back(acceptor_.accept());
    return s;
  }
  static uint16_t PortOf(const tcp::socket& s) { return s.local_endpoint().port(); }

  // Runs the pool's expiry timer until the pool is empty, bounded.
  void runUntilEmpty(const ConnPool& pool) {
    for (int i = 0; i < 100 && pool.IdleCount() > 0; ++i) {
      io_.restart();
      io_.run_for(std::chrono::milliseconds(20));
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::deque<tcp::socket> farEnds_;  // farEnds_[i] is the far end of the i-th Connect()
};

TEST_F(PoolTest, HandsBackTheMostRecentlyParkedConnectionOfTheKey) {
  auto pool = ConnPool::Make(io_.get_executor());
  tcp::socket a = Connect(), b = Connect(), c = Connect();
  const uint16_t pa = PortOf(a), pb = PortOf(b), pc = PortOf(c);
  pool->Put("203.0.113.1:80", std::move(a));
  pool->Put("203.0.113.1:80", std::move(b));
  pool->Put("203.0.113.2:80", std::move(c));
  EXPECT_EQ(pool->IdleCount(), 3u);
  EXPECT_EQ(pool->IdleCount("203.0.113.1:80"), 2u);

  auto got = pool->Get("203.0.113.1:80", io_.get_executor());
  ASSERT_TRUE(got);
  EXPECT_EQ(PortOf(*got), pb);
  got = pool->Get("203.0.113.1:80", io_.get_executor());
  ASSERT_TRUE(got);
  EXPECT_EQ(PortOf(*got), pa);
  EXPECT_FALSE(pool->Get("203.0.113.1:80", io_.get_executor()));
  got = pool->Get("203.0.113.2:80", io_.get_executor());
  ASSERT_TRUE(got);
  EXPECT_EQ(PortOf(*got), pc);
  EXPECT_EQ(pool->IdleCount(), 0u);
}

TEST_F(PoolTest, HandedBackConnectionsStillWork) {
  auto pool = ConnPool::Make(io_.get_executor());
  pool->Put("k", Connect());
  auto got = pool->Get("k", io_.get_executor());
  ASSERT_TRUE(got);
  asio::write(*got, asio::buffer("ping", 4));
  char buf[4];
  asio::read(farEnds_.back(), asio::buffer(buf));
  EXPECT_EQ(std::string(buf, 4), "ping");
}

TEST_F(PoolTest, AConnectionOfTheTakersLoopComesFirstAndOneOfAnotherLoopMovesOver) {
  auto pool = ConnPool::Make(io_.get_executor());
  asio::io_context other;
  tcp::socket mine = Connect();
  const uint16_t minePort = PortOf(mine);
  tcp::socket theirs(other);
  theirs.assign(tcp::v4(), Connect().release());
  const uint16_t theirsPort = PortOf(theirs);
  pool->Put("k", std::move(mine));
  pool->Put("k", std::move(theirs));  // the more recent, but of the other loop

  auto got = pool->Get("k", io_.get_executor());
  ASSERT_TRUE(got);
  EXPECT_EQ(PortOf(*got), minePort);
  got = pool->Get("k", io_.get_executor());
  ASSERT_TRUE(got);
  EXPECT_EQ(PortOf(*got), theirsPort);
  EXPECT_EQ(&asio::query(got->get_executor(), asio::execution::context), &io_);
  // Moved, not copied: the descriptor works and its completions come here.
  asio::async_write(*got, asio::buffer("ping", 4), [](boost::system::error_code, size_t) {});
  io_.restart();
  io_.run_for(std::chrono::seconds(5));
  char buf[4];
  asio::read(farEnds_[1], asio::buffer(buf));
  EXPECT_EQ(std::string(buf, 4), "ping");
}

TEST_F(PoolTest, ConnectionsTheFarEndClosedOrWroteToAreDropped) {
  auto pool = ConnPool::Make(io_.get_executor());
  tcp::socket open = Connect();
  const uint16_t openPort = PortOf(open);
  tcp::socket closed = Connect(), written = Connect();
  // The pool keeps the descriptors; the test waits on them below.
  const int closedFd = closed.native_handle(), writtenFd = written.native_handle();
  pool->Put("k", std::move(open));
  pool->Put("k", std::move(closed));
  pool->Put("k", std::move(written));
  farEnds_[1].close();                                // closed by the destination
  asio::write(farEnds_[2], asio::buffer("junk", 4));  // bytes nobody asked for
  // Until the end of stream and the bytes have arrived at the pooled sockets.
  pollfd arrived[2] = {{closedFd, POLLIN, 0}, {writtenFd, POLLIN, 0}};
  ASSERT_TRUE(support::WaitUntil([&] { return ::poll(arrived, 2, 0) == 2; }, std::chrono::seconds(5)));
  auto got = pool->Get("k", io_.get_executor());
  ASSERT_TRUE(got);
  EXPECT_EQ(PortOf(*got), openPort);
  EXPECT_EQ(pool->IdleCount(), 0u);
}

TEST_F(PoolTest, KeepsAtMostTenIdlePerDestination) {
  auto pool = ConnPool::Make(io_.get_executor());
  for (int i = 0; i < 12; ++i) pool->Put("k", Connect());
  EXPECT_EQ(pool->IdleCount("k"), 10u);
  // The two over the limit were closed: their far ends read end of stream.
  for (int i = 10; i < 12; ++i) {
    char c;
    boost::system::error_code ec;
    farEnds_[i].read_some(asio::buffer(&c, 1), ec);
    EXPECT_EQ(ec, asio::error::eof) << i;
  }
}

TEST_F(PoolTest, KeepsAtMostAHundredIdleClosingTheOldest) {
  auto pool = ConnPool::Make(io_.get_executor());
  for (int key = 0; key < 11; ++key)
    for (int i = 0; i < 10; ++i) pool->Put("dst" + std::to_string(key), Connect());
  EXPECT_EQ(pool->IdleCount(), 100u);
  EXPECT_EQ(pool->IdleCount("dst0"), 0u);  // the ten oldest made room
  EXPECT_EQ(pool->IdleCount("dst10"), 10u);
  char c;
  boost::system::error_code ec;
  farEnds_[0].read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(PoolTest, IdleConnectionsCloseAfterTheIdleTime) {
  auto pool = ConnPool::Make(io_.get_executor(), PoolLimits{.idleTimeout = std::chrono::milliseconds(100)});
  pool->Put("k", Connect());
  pool->Put("j", Connect());
  EXPECT_EQ(pool->IdleCount(), 2u);
  // Bounded wait for the expiry timer.
  runUntilEmpty(*pool);
  EXPECT_EQ(pool->IdleCount(), 0u);
  char c;
  boost::system::error_code ec;
  farEnds_[0].read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  // Parking after an expiry arms the timer again.
  pool->Put("k", Connect());
  runUntilEmpty(*pool);
  EXPECT_EQ(pool->IdleCount(), 0u);
}

}  // namespace
}  // namespace veilgate::httpproxy
