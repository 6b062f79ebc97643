// The idle-connection pool of one HTTP relay listener: connections to
// destinations that finished an exchange cleanly wait here to carry the
// next request to the same destination. It bounds only idle connections
// (100 in all, 10 per destination, each closed after 90 s unused); active
// ones are not counted. Safe for concurrent use from any thread.
//
// A connection made by one client's task serves another's, also one that
// runs on another event loop: Get moves such a connection to the taker's
// loop, since a socket's readiness is reported by the loop it is registered
// with and every completion would otherwise cross threads (a wake-up of the
// other loop and a lock per operation). Only one task holds a connection at
// a time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veilgate::httpproxy {

struct PoolLimits {
  size_t maxIdle = 100;
  size_t maxIdlePerDestination = 10;
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(90);
};

// Whether an idle HTTP connection still looks usable: nothing to read, no
// end of stream from the peer.
bool LooksOpen(boost::asio::ip::tcp::socket& conn);

class ConnPool : public std::enable_shared_from_this<ConnPool> {
 public:
  // `ex` runs the timer that closes connections idle for too long.
  static std::shared_ptr<ConnPool> Make(boost::asio::any_io_executor ex, PoolLimits limits = {});
  ~ConnPool();
  ConnPool(const ConnPool&) = delete;
  ConnPool& operator=(const ConnPool&) = delete;

  // The most recently parked connection to `key` that still looks open,
  // one parked by `ex`'s loop first; connections found closed by their peer
  // are dropped on the way. Nothing when none is idle. The connection runs
  // on `ex`.
  std::optional<boost::asio::ip::tcp::socket> Get(std::string_view key,
                                                  const boost::asio::any_io_executor& ex);

  // Parks a connection after a complete exchange. Over the per-destination
  // limit the connection is closed; over the total limit the oldest idle
  // connection of any destination is closed to make room.
  void Put(std::string_view key, boost::asio::ip::tcp::socket conn);

  size_t IdleCount() const;
  size_t IdleCount(std::string_view key) const;

 private:
  ConnPool(boost::asio::any_io_executor ex, PoolLimits limits);

  // A fixed set of slots, reused: a key keeps its string capacity, so a
  // warm pool parks and hands out connections without allocating.
  struct Slot {
    std::string key;
    std::optional<boost::asio::ip::tcp::socket> conn;  // empty: a free slot
    std::chrono::steady_clock::time_point since;
    const void* loop = nullptr;  // the execution context the socket is registered with
  };

  void armLocked();
  void onTimer();
  static void closeSlot(Slot& s);

  PoolLimits limits_;
  mutable std::mutex mu_;
  std::vector<Slot> slots_;
  size_t idle_ = 0;
  boost::asio::steady_timer expiry_;
  bool armed_ = false;
};

}  // namespace veilgate::httpproxy
