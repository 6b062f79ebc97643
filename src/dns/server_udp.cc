// DNS over UDP: one socket per event loop (SO_REUSEPORT spreads the
// datagrams over them), one receive loop on each, and a task per datagram
// so that a question waiting for the upstream never holds up the next one.
// Replies leave through sendto(2) on the socket's descriptor.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>

#include "dns/handler.h"
#include "dns/run_dns.h"
#include "dns/server_common.h"
#include "dns/server_task.h"
#include "net/error_text.h"
#include "net/spawn.h"

namespace veilgate::dns {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

// What the receive loops of one socket share.
struct UDPListener {
  std::shared_ptr<const Handler> handler;
  UDPOptions options;
  std::atomic<size_t> inFlight{0};
};

// One datagram from receipt to reply; pooled.
class UDPTask final : public ResponseWriter {
 public:
  MessageState m;
  udp::endpoint peer;
  acl::Endpoint remote;
  int fd = -1;
  std::shared_ptr<UDPListener> listener;  // set while the task is handled

  const acl::Endpoint& RemoteAddr() const override { return remote; }
  bool Datagram() const override { return true; }
  std::span<uint8_t> ReplyBuffer(size_t atLeast) override { return m.buffer.ReplyArea(atLeast); }
  std::string& NameText() override { return m.nameText; }

  std::optional<Status> TryWrite(std::span<const uint8_t> reply) override {
    const int err = SendNow(reply);
    if (err == 0) return Ok();
    if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) return std::nullopt;
    return sendError(err);
  }

  asio::awaitable<Status> WriteMsg(std::span<const uint8_t> reply) override {
    // A full send buffer clears quickly; a few short waits before giving up.
    for (auto wait = 1ms;; wait *= 2) {
      int err = SendNow(reply);
      if (err == 0) co_return Ok();
      if ((err != EAGAIN && err != EWOULDBLOCK && err != ENOBUFS) || wait > 8ms) co_return sendError(err);
      asio::steady_timer timer(co_await asio::this_coro::executor, wait);
      co_await timer.async_wait(use_nothrow);
    }
  }

  // One sendto without waiting: 0, or the errno.
  int SendNow(std::span<const uint8_t> reply) const {
    for (;;) {
      ssize_t n =
          ::sendto(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL, peer.data(), peer.size());
      if (n >= 0) return 0;
      if (errno != EINTR) return errno;
    }
  }

  std::unexpected<Error> sendError(int err) const {
    return Failf("write udp {}: {}", remote.String(), std::strerror(err));
  }

  void Reset() {
    m.Reset();
    listener.reset();
    fd = -1;
  }
};

using TaskPtr = Pool<UDPTask>::Ptr;

// Datagrams read one after the other before waiting again, so that the
// loop yields its thread now and then even under a flood.
constexpr int kMaxBurst = 32;

// One of the receive operations kept pending on the socket; the socket
// lives as long as any loop holds it.
asio::awaitable<void> receiveLoop(std::shared_ptr<UDPListener> l, std::shared_ptr<udp::socket> sockPtr) {
  udp::socket& sock = *sockPtr;
  const Handler& handler = *l->handler;
  const int fd = sock.native_handle();
  auto executor = co_await asio::this_coro::executor;
  int failures = 0;
  int burst = 0;  // datagrams read since the loop last waited in the reactor
  for (;;) {
    TaskPtr task = Pool<UDPTask>::Instance().Take();
    const auto room = asio::buffer(task->m.buffer.Message(), kPooledMessageSize);
    boost::system::error_code ec;
    size_t n = 0;
    // While datagrams are queued they are read straight away (the socket is
    // non-blocking): a trip through the reactor for each would cost more
    // system calls than the datagram itself. On an empty socket, and after
    // a burst so that the thread serves other work too, the loop waits.
    if (burst < kMaxBurst) n = sock.receive_from(room, task->peer, 0, ec);
    if (burst >= kMaxBurst || ec == asio::error::would_block) {
      burst = 0;
      std::tie(ec, n) = co_await sock.async_receive_from(room, task->peer, use_nothrow);
    }
    ++burst;
    if (ec) {
      burst = 0;
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      VG_DEBUG(handler.Logger(), "udp receive failed", log::kv("error", server::ErrorText(ec)));
      // Errors that repeat (out of memory, descriptor trouble) must not spin.
      if (++failures >= 8) {
        asio::steady_timer pause(executor, 50ms);
        co_await pause.async_wait(use_nothrow);
      }
      continue;
    }
    failures = 0;
    if (n >= kPooledMessageSize) {
      // Larger than any query we take: truncated by the receive, unanswerable.
      VG_DEBUG(handler.Logger(), "dropped oversized DNS datagram");
      continue;
    }
    task->remote = server::ToEndpoint(task->peer.address(), task->peer.port());
    task->fd = fd;
    std::span<uint8_t> bytes(task->m.buffer.Message(), n);
    switch (handler.Admit(bytes, task->remote, task->m.request)) {
      case Intake::Handle:
        break;
      case Intake::FormErr:
        (void)task->SendNow(handler.FormErrReply(bytes));
        continue;
      case Intake::DropShort:
      case Intake::DropResponse:
        continue;
    }
    if (l->inFlight.load(std::memory_order_relaxed) >= l->options.maxInFlight) {
      VG_DEBUG(handler.Logger(), "dropped DNS datagram: too many in flight");
      continue;
    }
    l->inFlight.fetch_add(1, std::memory_order_relaxed);
    task->listener = l;
    UDPTask& t = *task;
    net::Spawn(
        executor, "dns udp message", handler.handleDNS(t, *t.m.request), &handler.Logger(),
        [task = std::move(task)] { task->listener->inFlight.fetch_sub(1, std::memory_order_relaxed); });
  }
}

}  // namespace

Result<std::string> ServeUDP(const net::Loops& loops, std::shared_ptr<const Handler> handler,
                             std::string_view bind, const UDPOptions& options) {
  // Room for bursts while every thread is busy; the kernel caps it.
  auto sockets = net::OpenUDP(loops, bind, "udp", {.receiveBuffer = 1 << 20});
  if (!sockets) return std::unexpected(std::move(sockets.error()));
  const std::string bound = net::LocalText(sockets->front().socket);

  auto listener = std::make_shared<UDPListener>();
  listener->handler = std::move(handler);
  listener->options = options;
  for (net::BoundUDP& s : *sockets)
    net::Spawn(*s.loop, "dns udp receive",
               receiveLoop(listener, std::make_shared<udp::socket>(std::move(s.socket))),
               listener->handler->Logger());
  return bound;
}

}  // namespace veilgate::dns
