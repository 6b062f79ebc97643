#include "httpproxy/pool.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/adopt.h"

namespace veilgate::httpproxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// An idle HTTP connection has nothing to read: a peer that closed it shows
// as end of stream, and bytes the peer sent unasked make it unusable.
bool looksOpen(int fd) {
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

const void* loopOf(const asio::any_io_executor& ex) { return &asio::query(ex, asio::execution::context); }

// The same connection, registered with `ex`'s loop instead of its own.
std::optional<tcp::socket> moveToLoop(tcp::socket conn, const asio::any_io_executor& ex) {
  boost::system::error_code ec;
  const auto protocol = conn.local_endpoint(ec).protocol();
  if (ec) return std::nullopt;
  const int fd = conn.release(ec);
  if (ec) return std::nullopt;
  tcp::socket moved(ex);
  net::AdoptOwned(moved, protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  return moved;
}

}  // namespace

bool LooksOpen(tcp::socket& conn) { return looksOpen(conn.native_handle()); }

std::shared_ptr<ConnPool> ConnPool::Make(asio::any_io_executor ex, PoolLimits limits) {
  return std::shared_ptr<ConnPool>(new ConnPool(std::move(ex), limits));
}

ConnPool::ConnPool(asio::any_io_executor ex, PoolLimits limits)
    : limits_(limits), slots_(limits.maxIdle), expiry_(std::move(ex)) {}

ConnPool::~ConnPool() {
  for (Slot& s : slots_) closeSlot(s);
}

void ConnPool::closeSlot(Slot& s) {
  if (!s.conn) return;
  boost::system::error_code ignored;
  s.conn->close(ignored);
  s.conn.reset();
}

std::optional<tcp::socket> ConnPool::Get(std::string_view key, const asio::any_io_executor& ex) {
  const void* loop = loopOf(ex);
  std::unique_lock lock(mu_);
  // Clients that close after each request leave the pool empty: no walk
  // over every slot for them.
  if (idle_ == 0) return std::nullopt;
  for (;;) {
    // The most recent of the caller's loop, else the most recent of any.
    Slot* best = nullptr;
    for (Slot& s : slots_) {
      if (!s.conn || s.key != key) continue;
      if (best == nullptr || (s.loop == loop) > (best->loop == loop) ||
          ((s.loop == loop) == (best->loop == loop) && s.since > best->since))
        best = &s;
    }
    if (best == nullptr) return std::nullopt;
    std::optional<tcp::socket> conn = std::move(best->conn);
    const bool sameLoop = best->loop == loop;
    best->conn.reset();
    --idle_;
    if (!looksOpen(conn->native_handle())) {
      boost::system::error_code ignored;
      conn->close(ignored);
      continue;
    }
    if (sameLoop) return conn;
    lock.unlock();
    if (auto moved = moveToLoop(std::move(*conn), ex)) return moved;
    lock.lock();
  }
}

void ConnPool::Put(std::string_view key, tcp::socket conn) {
  if (!conn.is_open()) return;
  std::lock_guard lock(mu_);
  size_t forKey = 0;
  Slot* free = nullptr;
  Slot* oldest = nullptr;
  for (Slot& s : slots_) {
    if (!s.conn) {
      if (free == nullptr) free = &s;
      continue;
    }
    if (s.key == key) ++forKey;
    if (oldest == nullptr || s.since < oldest->since) oldest = &s;
  }
  if (forKey >= limits_.maxIdlePerDestination || slots_.empty()) {
    boost::system::error_code ignored;
    conn.close(ignored);
    return;
  }
  if (free == nullptr) {
    closeSlot(*oldest);
    --idle_;
    free = oldest;
  }
  free->key.assign(key);
  free->conn.emplace(std::move(conn));
  free->since = Clock::now();
  free->loop = loopOf(free->conn->get_executor());
  ++idle_;
  armLocked();
}

size_t ConnPool::IdleCount() const {
  std::lock_guard lock(mu_);
  return idle_;
}

size_t ConnPool::IdleCount(std::string_view key) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const Slot& s : slots_)
    if (s.conn && s.key == key) ++n;
  return n;
}

// One timer serves every idle connection: it waits for the oldest one's
// expiry. Connections parked later expire later, so parking never needs
// to move the timer earlier; it is armed only when it is not waiting.
void ConnPool::armLocked() {
  if (armed_ || idle_ == 0) return;
  const Slot* oldest = nullptr;
  for (const Slot& s : slots_)
    if (s.conn && (oldest == nullptr || s.since < oldest->since)) oldest = &s;
  armed_ = true;
  expiry_.expires_at(oldest->since + limits_.idleTimeout);
  expiry_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->onTimer();
  });
}

void ConnPool::onTimer() {
  std::lock_guard lock(mu_);
  armed_ = false;
  const auto now = Clock::now();
  for (Slot& s : slots_) {
    if (s.conn && s.since + limits_.idleTimeout <= now) {
      closeSlot(s);
      --idle_;
    }
  }
  armLocked();
}

}  // namespace veilgate::httpproxy
