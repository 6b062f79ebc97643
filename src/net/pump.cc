#include "net/pump.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <tuple>

#include "asio/use_nothrow.h"
#include "net/buffer_pool.h"
#include "net/pipe_pool.h"

namespace veilgate::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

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

// What one splice into the pipe asks for. The kernel moves no more than the
// pipe holds, so asking for more than its capacity costs nothing and spares
// a query of that capacity per pipe.
constexpr size_t kSpliceChunk = 1 << 20;

struct Direction {
  uint64_t moved = 0;     // bytes delivered to the destination
  size_t inPipe = 0;      // bytes taken from the source, not yet delivered
  bool buffered = false;  // some bytes went through a buffer instead of a pipe
};

// How a burst of copying ended.
enum class Burst {
  Drained,      // the source has nothing more for now; nothing is held back
  Ended,        // end of stream, or a failure of either side
  Unsupported,  // the kernel refused to splice before anything was delivered
};

// Moves what the source has, socket to pipe to socket, until it has no more
// for now. The pipe is empty on Drained; on Unsupported it may hold
// d.inPipe bytes for the buffered copy to deliver.
asio::awaitable<Burst> spliceBurst(tcp::socket& from, tcp::socket& to, const PipePool::Lease& pipe,
                                   Direction& d) {
  const int src = from.native_handle();
  const int dst = to.native_handle();
  constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  for (;;) {
    const ssize_t n = ::splice(src, nullptr, pipe.WriteEnd(), nullptr, kSpliceChunk, kFlags);
    if (n == 0) co_return Burst::Ended;  // end of stream
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      // The pipe is empty here, so EAGAIN means the source has nothing yet.
      if (err == EAGAIN) co_return Burst::Drained;
      if ((err == EINVAL || err == ENOSYS) && d.moved == 0) co_return Burst::Unsupported;
      co_return Burst::Ended;  // reset, or any other failure of the source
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
        // Bytes are in flight: the pipe stays with this direction meanwhile.
        auto [ec] = co_await to.async_wait(tcp::socket::wait_write, use_nothrow);
        if (ec) co_return Burst::Ended;
        continue;
      }
      if ((err == EINVAL || err == ENOSYS) && d.moved == 0) co_return Burst::Unsupported;
      co_return Burst::Ended;  // the destination failed
    }
    // Less than a pipeful: the source was drained a moment ago. Asking again
    // would most likely cost a splice that says EAGAIN; the wait that
    // follows reports bytes that came meanwhile at once.
    if (static_cast<size_t>(n) < pipe.Capacity()) co_return Burst::Drained;
  }
}

// The same through a pooled buffer, held only for the burst. Reads never
// wait (MSG_DONTWAIT), whatever the socket's own mode.
asio::awaitable<Burst> copyBurst(tcp::socket& from, tcp::socket& to, Direction& d) {
  BufferPool::Lease buf = RelayBuffers().Take();
  for (;;) {
    const ssize_t n = ::recv(from.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n == 0) co_return Burst::Ended;  // end of stream
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) co_return Burst::Drained;
      co_return Burst::Ended;
    }
    auto [ec, w] =
        co_await asio::async_write(to, asio::buffer(buf.data(), static_cast<size_t>(n)), use_nothrow);
    d.moved += w;
    if (ec) co_return Burst::Ended;
    if (static_cast<size_t>(n) < buf.size()) co_return Burst::Drained;  // as for the pipe above
  }
}

// Bytes a refused splice left in the pipe, delivered through a buffer.
asio::awaitable<bool> deliverPipe(const PipePool::Lease& pipe, tcp::socket& to, Direction& d) {
  BufferPool::Lease buf = RelayBuffers().Take();
  while (d.inPipe > 0) {
    const ssize_t r = ::read(pipe.ReadEnd(), buf.data(), std::min(d.inPipe, buf.size()));
    if (r <= 0) co_return false;
    d.inPipe -= static_cast<size_t>(r);
    auto [ec, w] =
        co_await asio::async_write(to, asio::buffer(buf.data(), static_cast<size_t>(r)), use_nothrow);
    d.moved += w;
    if (ec) co_return false;
  }
  co_return true;
}

// One direction, from its start to its end. Between bursts it holds
// neither pipe nor buffer: only its wait on the source. A pipe is taken per
// burst; when none can be had (out of descriptors) the burst goes through a
// buffer, and the next one tries for a pipe again.
asio::awaitable<Direction> pump(tcp::socket& from, tcp::socket& to, bool splice) {
  Direction d;
  PipePool::Lease pipe;
  for (;;) {
    // Waiting comes first: right after the ClientHello neither side has
    // anything yet (the client waits for the ServerHello, the origin is
    // still reading), and the wait reports bytes already there at once.
    // (Asio re-arms the descriptor for each wait, which re-checks it.)
    auto [ec] = co_await from.async_wait(tcp::socket::wait_read, use_nothrow);
    if (ec) break;
    if (splice && !pipe) pipe = LoopPipes().Take();
    Burst burst;
    if (pipe) {
      burst = co_await spliceBurst(from, to, pipe, d);
      if (burst == Burst::Unsupported) {
        splice = false;
        d.buffered = true;
        const bool delivered = co_await deliverPipe(pipe, to, d);
        pipe.Discard();
        if (!delivered) break;
        continue;
      }
    } else {
      d.buffered = true;
      burst = co_await copyBurst(from, to, d);
    }
    if (burst == Burst::Ended) break;
    pipe.Release();  // drained: empty
  }
  if (pipe && d.inPipe == 0) pipe.Release();  // else the destructor closes it, bytes and all
  (d.buffered ? gBufferedDirections : gSplicedDirections).fetch_add(1, std::memory_order_relaxed);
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
    // Sockets that already served an asynchronous operation, or were put in
    // non-blocking mode for the ClientHello, are so already: no system call
    // then.
    if (splice && !s->non_blocking() && !s->native_non_blocking()) s->native_non_blocking(true, ec);
    if (ec) splice = false;
  }

  auto [up, down] = co_await (pump(client, origin, splice) && pump(origin, client, splice));

  origin.close(ec);
  client.close(ec);
  co_return RelayResult{up.moved, down.moved, !up.buffered && !down.buffered};
}

RelayModeCounts RelayModeCountsForTest() {
  return {gSplicedDirections.load(std::memory_order_relaxed),
          gBufferedDirections.load(std::memory_order_relaxed)};
}

}  // namespace veilgate::net
