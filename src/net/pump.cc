#include "net/pump.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/buffer_pool.h"

namespace veilgate::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

std::atomic<uint64_t> gSplicedDirections{0};
std::atomic<uint64_t> gBufferedDirections{0};

// Asio's own socket writes pass MSG_NOSIGNAL; splice(2) into a socket whose
// peer has gone cannot, and would raise SIGPIPE, which kills the process by
// default. Ignored once, unless someone already chose a handler.
void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
  });
}

// A bulk transfer moves up to this much per pair of splices; with the
// default 64 KiB pipe it took about three times as many calls (and more CPU
// per GiB) in bench/load/https_relay.sh. Its pages are only taken while
// bytes sit in the pipe.
constexpr int kPipeSize = 256 * 1024;

// The kernel charges pipe capacity to the user: past a soft limit
// (fs.pipe-user-pages-soft, 1024 default pipes) an unprivileged process gets
// new pipes of only two pages. Bigger pipes would reach that four times
// sooner, so they are only asked for when running as root, which the limit
// does not bind.
bool growPipes() {
  static const bool privileged = ::geteuid() == 0;
  return privileged;
}

// The kernel buffer one direction moves its bytes through.
class Pipe {
 public:
  Pipe() = default;
  ~Pipe() {
    if (rd_ >= 0) ::close(rd_);
    if (wr_ >= 0) ::close(wr_);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // False when the process is out of descriptors or pipe buffers.
  bool Open() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    rd_ = fds[0];
    wr_ = fds[1];
    if (growPipes()) ::fcntl(wr_, F_SETPIPE_SZ, kPipeSize);  // a refusal keeps the default
    return true;
  }

  int ReadEnd() const { return rd_; }
  int WriteEnd() const { return wr_; }

 private:
  int rd_ = -1;
  int wr_ = -1;
};

// What one splice into the pipe asks for. The kernel moves no more than the
// pipe holds, so asking for more than its capacity costs nothing and spares
// a query of that capacity per pipe.
constexpr size_t kSpliceChunk = 1 << 20;

struct Direction {
  uint64_t moved = 0;   // bytes delivered to the destination
  size_t inPipe = 0;    // bytes taken from the source, not yet delivered
  bool spliced = false;
};

enum class SpliceEnd { Ended, Unsupported };

// Moves bytes from `from` to `to` through `pipe`: splice as much as the
// source has (up to the pipe's capacity) into the pipe, then splice it all
// out, waiting on the socket whenever the kernel says EAGAIN. Unsupported
// when the kernel refuses to splice one of the sockets before anything was
// delivered; the caller then copies through a buffer, starting with the
// bytes left in the pipe.
asio::awaitable<SpliceEnd> spliceLoop(tcp::socket& from, tcp::socket& to, Pipe& pipe, Direction& d) {
  const int src = from.native_handle();
  const int dst = to.native_handle();
  constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  for (;;) {
    const ssize_t n = ::splice(src, nullptr, pipe.WriteEnd(), nullptr, kSpliceChunk, kFlags);
    if (n == 0) co_return SpliceEnd::Ended;  // end of stream
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN) {
        // The pipe is empty here, so EAGAIN means the source has nothing yet.
        auto [ec] = co_await from.async_wait(tcp::socket::wait_read, use_nothrow);
        if (ec) co_return SpliceEnd::Ended;
        continue;
      }
      if ((err == EINVAL || err == ENOSYS) && d.moved == 0) co_return SpliceEnd::Unsupported;
      co_return SpliceEnd::Ended;  // reset, or any other failure of the source
    }

    d.inPipe = static_cast<size_t>(n);
    while (d.inPipe > 0) {
      const ssize_t m = ::splice(pipe.ReadEnd(), nullptr, dst, nullptr, d.inPipe, kFlags);
      if (m > 0) {
        d.inPipe -= static_cast<size_t>(m);
        d.moved += static_cast<uint64_t>(m);
        continue;
      }
      const int err = m < 0 ? errno : EPIPE;
      if (err == EINTR) continue;
      if (err == EAGAIN) {
        auto [ec] = co_await to.async_wait(tcp::socket::wait_write, use_nothrow);
        if (ec) co_return SpliceEnd::Ended;
        continue;
      }
      if ((err == EINVAL || err == ENOSYS) && d.moved == 0) co_return SpliceEnd::Unsupported;
      co_return SpliceEnd::Ended;  // the destination failed
    }
  }
}

// The plain copy: one buffer from the pool for the life of the direction.
// Bytes already taken into the pipe by a refused splice are delivered first.
asio::awaitable<void> bufferedLoop(tcp::socket& from, tcp::socket& to, Pipe& pipe, Direction& d) {
  BufferPool::Lease buf = RelayBuffers().Take();
  while (d.inPipe > 0) {
    const ssize_t r = ::read(pipe.ReadEnd(), buf.data(), std::min(d.inPipe, buf.size()));
    if (r <= 0) co_return;
    d.inPipe -= static_cast<size_t>(r);
    auto [ec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), static_cast<size_t>(r)), use_nothrow);
    d.moved += w;
    if (ec) co_return;
  }
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf.data(), buf.size()), use_nothrow);
    if (n > 0) {
      auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), use_nothrow);
      d.moved += w;
      if (wec) co_return;
    }
    if (ec) co_return;  // end of stream or failure alike
  }
}

// One direction, from its start to its end. Its pipe lives exactly as long.
asio::awaitable<Direction> pump(tcp::socket& from, tcp::socket& to, bool splice) {
  Direction d;
  Pipe pipe;
  if (splice && pipe.Open()) {
    if (co_await spliceLoop(from, to, pipe, d) == SpliceEnd::Ended) {
      d.spliced = true;
      gSplicedDirections.fetch_add(1, std::memory_order_relaxed);
      co_return d;
    }
  }
  gBufferedDirections.fetch_add(1, std::memory_order_relaxed);
  co_await bufferedLoop(from, to, pipe, d);
  co_return d;
}

}  // namespace

asio::awaitable<RelayResult> Relay(tcp::socket& client, tcp::socket& origin, bool allowSplice) {
  ignoreSigpipe();
  // splice(2) follows the descriptors' own blocking mode: a blocking source
  // would park an event-loop thread inside the kernel.
  boost::system::error_code ec;
  bool splice = allowSplice;
  for (tcp::socket* s : {&client, &origin}) {
    // Sockets that already served an asynchronous operation are
    // non-blocking: no system call then.
    if (splice && !s->native_non_blocking()) s->native_non_blocking(true, ec);
    if (ec) splice = false;
  }

  auto [up, down] = co_await (pump(client, origin, splice) && pump(origin, client, splice));

  origin.close(ec);
  client.close(ec);
  co_return RelayResult{up.moved, down.moved, up.spliced && down.spliced};
}

RelayModeCounts RelayModeCountsForTest() {
  return {gSplicedDirections.load(std::memory_order_relaxed), gBufferedDirections.load(std::memory_order_relaxed)};
}

}  // namespace veilgate::net
