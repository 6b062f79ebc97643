#include "net/pump.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>

#include "asio/use_nothrow.h"
#include "net/buffer_pool.h"
#include "net/leased_read.h"
#include "net/pipe_pool.h"

namespace veilgate::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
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
  bool buffered = false;  // bulk went through a buffer: no splice, or no pipe to be had
};

// One relayed connection: both sockets and both directions, driven by
// completion handlers rather than coroutines. A connection waiting on its
// peers is this object and one read or wait per direction: no coroutine
// frame, no pipe, no buffer.
//
// A direction reads its source's messages into a pooled buffer, leased only
// while bytes are in hand (LeasedBuffer), and writes them on: a handshake
// flight or a request is a read and a write, as it is for any proxy. A read
// that fills the buffer marks a bulk transfer: from then on the direction
// moves what the source has socket to pipe to socket with splice(2) until
// the source has no more for the moment, gives the pipe back and waits for
// readiness again. Where the kernel cannot splice or no pipe can be had,
// bulk goes on through the buffer.
class Pump : public std::enable_shared_from_this<Pump> {
 public:
  Pump(tcp::socket client, tcp::socket origin, bool splice, RelayDone done)
      : client_(std::move(client)), origin_(std::move(origin)), done_(std::move(done)) {
    dirs_[0].from = &client_;
    dirs_[0].to = &origin_;
    dirs_[1].from = &origin_;
    dirs_[1].to = &client_;
    for (Dir& d : dirs_) {
      d.splice = splice;
      d.d.buffered = !splice;
    }
  }

  void Start() {
    readOn(0);
    readOn(1);
  }

 private:
  struct Dir {
    tcp::socket* from = nullptr;
    tcp::socket* to = nullptr;
    Direction d;
    PipePool::Lease pipe;
    BufferPool::Lease buf;  // only while bytes read into it are being written
    size_t lastRead = 0;    // what the last splice from the source brought
    bool splice = true;     // the kernel may splice this direction's sockets
    bool bulk = false;      // a read filled the buffer: splice from now on
    bool fullRead = false;  // the message being delivered filled the buffer
    bool spliced = false;   // a splice into the destination went through
    bool ended = false;
  };

  // The next bytes of the source: a message read into a buffer, or, once
  // the direction carries bulk, spliced on readiness.
  void readOn(int i) {
    Dir& dir = dirs_[i];
    if (dir.bulk && dir.splice) return waitRead(i);
    dir.from->async_read_some(LeasedBuffer(dir.buf, RelayBuffers()),
                              [self = shared_from_this(), i](const boost::system::error_code& ec, size_t n) {
                                if (ec || n == 0) return self->end(i);  // end of stream, reset, or closed
                                self->deliver(i, n);
                              });
  }

  // Writes the n bytes just read, at once where the destination takes them
  // all, else the rest once it can.
  void deliver(int i, size_t n) {
    Dir& dir = dirs_[i];
    dir.fullRead = n == dir.buf.size();
    ssize_t w;
    do {
      w = ::send(dir.to->native_handle(), dir.buf.data(), n, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (w < 0 && errno == EINTR);
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return end(i);  // the destination failed
    const size_t sent = w > 0 ? static_cast<size_t>(w) : 0;
    dir.d.moved += sent;
    if (sent == n) return delivered(i);
    write(i, sent, n - sent, &Pump::delivered);
  }

  // The buffer goes back between messages; a full one means more is likely
  // waiting, and a direction that may splice takes it that way.
  void delivered(int i) {
    Dir& dir = dirs_[i];
    dir.buf.Release();
    if (dir.fullRead && dir.splice && !dir.bulk) {
      dir.bulk = true;
      return onReadable(i);
    }
    readOn(i);
  }

  void waitRead(int i) {
    dirs_[i].from->async_wait(tcp::socket::wait_read,
                              [self = shared_from_this(), i](const boost::system::error_code& ec) {
                                if (ec) return self->end(i);
                                self->onReadable(i);
                              });
  }

  void waitWrite(int i, void (Pump::*next)(int)) {
    dirs_[i].to->async_wait(tcp::socket::wait_write,
                            [self = shared_from_this(), i, next](const boost::system::error_code& ec) {
                              if (ec) return self->end(i);
                              (self.get()->*next)(i);
                            });
  }

  void onReadable(int i) {
    Dir& dir = dirs_[i];
    if (!dir.pipe) dir.pipe = LoopPipes().Take();
    if (dir.pipe) return spliceOn(i);
    // No pipe to be had: this stretch goes through the buffer, and the next
    // full read tries for a pipe again.
    dir.d.buffered = true;
    dir.bulk = false;
    readOn(i);
  }

  // The source has nothing more for now: nothing is held back.
  void drained(int i) {
    dirs_[i].pipe.Release();
    waitRead(i);
  }

  // Moves what the source has, socket to pipe to socket; a destination that
  // cannot take more yet is waited for with the bytes left in the pipe.
  void spliceOn(int i) {
    Dir& dir = dirs_[i];
    Direction& d = dir.d;
    const int src = dir.from->native_handle();
    const int dst = dir.to->native_handle();
    constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
    for (;;) {
      while (d.inPipe > 0) {
        const ssize_t m = ::splice(dir.pipe.ReadEnd(), nullptr, dst, nullptr, d.inPipe, kFlags);
        if (m > 0) {
          dir.spliced = true;
          d.inPipe -= static_cast<size_t>(m);
          d.moved += static_cast<uint64_t>(m);
          continue;
        }
        const int err = m < 0 ? errno : EPIPE;
        if (err == EINTR) continue;
        if (err == EAGAIN) return waitWrite(i, &Pump::spliceOn);  // the pipe stays meanwhile
        if ((err == EINVAL || err == ENOSYS) && !dir.spliced) return fallBack(i);
        return end(i);  // the destination failed
      }
      // Less than a pipeful: the source was drained a moment ago. Asking
      // again would most likely cost a splice that says EAGAIN; the wait
      // that follows reports bytes that came meanwhile at once.
      if (dir.lastRead > 0 && dir.lastRead < dir.pipe.Capacity()) {
        dir.lastRead = 0;
        return drained(i);
      }
      const ssize_t n = ::splice(src, nullptr, dir.pipe.WriteEnd(), nullptr, kSpliceChunk, kFlags);
      if (n == 0) return end(i);  // end of stream
      if (n < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        // The pipe is empty here, so EAGAIN means the source has nothing yet.
        if (err == EAGAIN) {
          dir.lastRead = 0;
          return drained(i);
        }
        if ((err == EINVAL || err == ENOSYS) && !dir.spliced) return fallBack(i);
        return end(i);  // reset, or any other failure of the source
      }
      d.inPipe = static_cast<size_t>(n);
      dir.lastRead = static_cast<size_t>(n);
    }
  }

  // The kernel refused to splice before any splice went through: this
  // direction copies through buffers from now on, starting with what the
  // pipe may already hold.
  void fallBack(int i) {
    Dir& dir = dirs_[i];
    dir.splice = false;
    dir.d.buffered = true;
    dir.lastRead = 0;
    deliverPipe(i);
  }

  void deliverPipe(int i) {
    Dir& dir = dirs_[i];
    if (dir.d.inPipe == 0) {
      dir.pipe.Discard();
      dir.buf.Release();
      return readOn(i);
    }
    if (!dir.buf) dir.buf = RelayBuffers().Take();
    const ssize_t r = ::read(dir.pipe.ReadEnd(), dir.buf.data(), std::min(dir.d.inPipe, dir.buf.size()));
    if (r <= 0) return end(i);
    dir.d.inPipe -= static_cast<size_t>(r);
    write(i, 0, static_cast<size_t>(r), &Pump::deliverPipe);
  }

  // Writes n bytes of the direction's buffer from `from` on, then goes on with next.
  void write(int i, size_t from, size_t n, void (Pump::*next)(int)) {
    Dir& dir = dirs_[i];
    asio::async_write(*dir.to, asio::buffer(dir.buf.data() + from, n),
                      [self = shared_from_this(), i, next](const boost::system::error_code& ec, size_t w) {
                        self->dirs_[i].d.moved += w;
                        if (ec) return self->end(i);
                        (self.get()->*next)(i);
                      });
  }

  // A direction has ended: its source reported end of stream or an error,
  // or writing to the other side failed. The other goes on until its own
  // source ends (no half-close).
  void end(int i) {
    Dir& dir = dirs_[i];
    if (dir.ended) return;
    dir.ended = true;
    if (dir.pipe && dir.d.inPipe == 0) dir.pipe.Release();
    dir.pipe.Discard();  // one that may hold bytes is closed, bytes and all
    dir.buf.Release();
    (dir.d.buffered ? gBufferedDirections : gSplicedDirections).fetch_add(1, std::memory_order_relaxed);
    if (!dirs_[1 - i].ended) return;
    boost::system::error_code ignored;
    origin_.close(ignored);
    client_.close(ignored);
    if (done_) {
      RelayDone done = std::move(done_);
      done(RelayResult{dirs_[0].d.moved, dirs_[1].d.moved, !dirs_[0].d.buffered && !dirs_[1].d.buffered});
    }
  }

  tcp::socket client_;
  tcp::socket origin_;
  Dir dirs_[2];
  RelayDone done_;
};

}  // namespace

void StartRelay(tcp::socket client, tcp::socket origin, bool allowSplice, RelayDone done) {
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
  std::make_shared<Pump>(std::move(client), std::move(origin), splice, std::move(done))->Start();
}

asio::awaitable<RelayResult> Relay(tcp::socket& client, tcp::socket& origin, bool allowSplice) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(RelayResult)>(
      [&](auto handler) {
        StartRelay(std::move(client), std::move(origin), allowSplice,
                   [ex, h = std::move(handler)](RelayResult r) mutable {
                     asio::post(ex, [h = std::move(h), r]() mutable { std::move(h)(r); });
                   });
      },
      asio::use_awaitable);
}

RelayModeCounts RelayModeCountsForTest() {
  return {gSplicedDirections.load(std::memory_order_relaxed),
          gBufferedDirections.load(std::memory_order_relaxed)};
}

}  // namespace veilgate::net
