// DNS over UDP: one socket per event loop (SO_REUSEPORT spreads the
// datagrams over them) and one receive loop on each, reading datagrams in
// batches (recvmmsg). Questions the service answers itself are answered
// from the loop and their replies sent in batches (sendmmsg). A question
// that goes upstream over plain UDP is sent from the loop as well, and the
// upstream pool's reader answers it when the response comes; any other
// upstream gets a task of its own, so that it never holds up the next one.
// Those replies leave through sendto(2).
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>

#include "dns/handler.h"
#include "dns/run_dns.h"
#include "dns/server_common.h"
#include "dns/server_task.h"
#include "net/burst.h"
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

class UDPTask;
using TaskPtr = Pool<UDPTask>::Ptr;

// One datagram from receipt to reply; pooled.
class UDPTask final : public ResponseWriter, public PooledQuery {
 public:
  MessageState m;
  udp::endpoint peer;
  acl::Endpoint remote;
  int fd = -1;
  asio::io_context* loop = nullptr;
  std::shared_ptr<UDPListener> listener;  // set while the task is handled

  // The upstream's answer to a question sent from the loop.
  void Done(Result<const wire::Message*> response) override {
    TaskPtr self(this);  // back to the pool on every way out
    const Handler& handler = *listener->handler;
    if (response && (*response)->Head().tc) {
      // Too large for a datagram: the whole answer comes over TCP.
      net::Spawn(*loop, "dns udp message", handler.RetryOverStream(*this, *m.request, query.Bytes()),
                 &handler.Logger(), [task = std::move(self)] { task->endUpstream(); });
      return;
    }
    endUpstream();
    // The loop shuts down: nobody is left to answer.
    if (!response && response.error().Kind() == ErrorKind::Canceled) return;
    auto reply = handler.ForwardedReply(*this, *m.request, response);
    if (reply) sendForwarded(*reply);
  }

  // Upstream responses come in bursts: their replies are gathered per
  // thread and sent together once the burst has been handled.
  void sendForwarded(std::span<const uint8_t> reply);

  void endUpstream() { listener->inFlight.fetch_sub(1, std::memory_order_relaxed); }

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

// Datagrams taken by one recvmmsg(2), and replies sent by one sendmmsg(2).
constexpr int kBatch = 32;
// Full batches read one after the other before the loop lets other work on
// its thread run, even under a flood.
constexpr int kMaxBatches = 4;

// Sends `msgs` with sendmmsg(2). A reply the kernel refuses is left out and
// the rest still go; a full send buffer drops the reply as the network
// might. `clientOf(i)` names the i-th reply's client for the error line.
template <class ClientOf>
void sendReplies(int fd, std::span<mmsghdr> msgs, const Handler& handler, ClientOf clientOf) {
  size_t sent = 0;
  while (sent < msgs.size()) {
    const int r = ::sendmmsg(fd, msgs.data() + sent, static_cast<unsigned>(msgs.size() - sent),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      sent += static_cast<size_t>(r);
      continue;
    }
    const int err = r < 0 ? errno : EIO;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS)
      VG_DEBUG(handler.Logger(), "dropped DNS reply: send buffer full");
    else
      VG_ERROR(handler.Logger(), "failed to write DNS response",
               log::err(Failf("write udp {}: {}", clientOf(sent).String(), std::strerror(err)).error()));
    ++sent;
  }
}

// Replies answered without a task, sent together after a batch. The
// replies stay in their tasks' buffers until then.
class ReplyBatch {
 public:
  void Add(UDPTask& t, std::span<const uint8_t> reply) {
    iov_[n_] = {const_cast<uint8_t*>(reply.data()), reply.size()};
    msgs_[n_].msg_hdr = msghdr{};
    msgs_[n_].msg_hdr.msg_name = t.peer.data();
    msgs_[n_].msg_hdr.msg_namelen = static_cast<socklen_t>(t.peer.size());
    msgs_[n_].msg_hdr.msg_iov = &iov_[n_];
    msgs_[n_].msg_hdr.msg_iovlen = 1;
    tasks_[n_] = &t;
    ++n_;
  }

  // Sends what was added (see sendReplies).
  void Flush(int fd, const Handler& handler) {
    sendReplies(fd, std::span(msgs_.data(), static_cast<size_t>(n_)), handler,
                [this](size_t i) { return tasks_[i]->RemoteAddr(); });
    n_ = 0;
  }

 private:
  int n_ = 0;
  std::array<mmsghdr, kBatch> msgs_{};
  std::array<iovec, kBatch> iov_{};
  std::array<UDPTask*, kBatch> tasks_{};
};

// The replies to forwarded questions whose responses came in one burst,
// copied (their tasks go back to the pool at once) and sent with one
// sendmmsg(2) per socket when the burst ends.
class ForwardedReplies {
 public:
  static ForwardedReplies& Thread() {
    thread_local ForwardedReplies batch;
    return batch;
  }

  void Add(const UDPTask& t, std::span<const uint8_t> reply) {
    if (n_ > 0 && (fd_ != t.fd || n_ == kBatch)) Flush();
    if (n_ == 0) {
      fd_ = t.fd;
      handler_ = t.listener->handler;
    }
    offsets_[n_] = bytes_.size();
    sizes_[n_] = reply.size();
    peers_[n_] = t.peer;
    bytes_.insert(bytes_.end(), reply.begin(), reply.end());
    ++n_;
    // Sent at the end of the upstream reader's burst, or now outside one.
    net::AtBurstEnd([](void* self) { static_cast<ForwardedReplies*>(self)->Flush(); }, this);
  }

  // Sends what was added (see sendReplies).
  void Flush() {
    if (n_ == 0) return;
    for (int i = 0; i < n_; ++i) {
      iov_[i] = {bytes_.data() + offsets_[i], sizes_[i]};
      msgs_[i].msg_hdr = msghdr{};
      msgs_[i].msg_hdr.msg_name = peers_[i].data();
      msgs_[i].msg_hdr.msg_namelen = static_cast<socklen_t>(peers_[i].size());
      msgs_[i].msg_hdr.msg_iov = &iov_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
    }
    sendReplies(fd_, std::span(msgs_.data(), static_cast<size_t>(n_)), *handler_,
                [this](size_t i) { return server::ToEndpoint(peers_[i].address(), peers_[i].port()); });
    n_ = 0;
    bytes_.clear();
    if (bytes_.capacity() > kBytesKept) bytes_ = std::vector<uint8_t>();
    handler_.reset();
  }

 private:
  // Room kept for the copies: a batch of typical replies.
  static constexpr size_t kBytesKept = 16384;

  int n_ = 0;
  int fd_ = -1;
  std::shared_ptr<const Handler> handler_;  // for the log lines of a failed send
  std::vector<uint8_t> bytes_;
  std::array<size_t, kBatch> offsets_{};
  std::array<size_t, kBatch> sizes_{};
  std::array<udp::endpoint, kBatch> peers_{};
  std::array<mmsghdr, kBatch> msgs_{};
  std::array<iovec, kBatch> iov_{};
};

void UDPTask::sendForwarded(std::span<const uint8_t> reply) { ForwardedReplies::Thread().Add(*this, reply); }

// One of the receive loops on the socket (one per event loop); the socket
// lives as long as any loop holds it. Datagrams come in batches; a question
// the service answers itself is answered from here, and only a question
// that goes upstream gets a task of its own.
asio::awaitable<void> receiveLoop(std::shared_ptr<UDPListener> l, std::shared_ptr<udp::socket> sockPtr,
                                  asio::io_context& loop) {
  udp::socket& sock = *sockPtr;
  const Handler& handler = *l->handler;
  const int fd = sock.native_handle();
  auto executor = co_await asio::this_coro::executor;
  std::array<TaskPtr, kBatch> tasks;
  std::array<mmsghdr, kBatch> in{};
  std::array<iovec, kBatch> iov{};
  ReplyBatch replies;
  int failures = 0;
  int batches = 0;  // full batches read since the loop last gave way
  for (;;) {
    for (int i = 0; i < kBatch; ++i) {
      if (!tasks[i]) tasks[i] = Pool<UDPTask>::Instance().Take();
      UDPTask& t = *tasks[i];
      iov[i] = {t.m.buffer.Message(), kPooledMessageSize};
      in[i].msg_hdr = msghdr{};
      in[i].msg_hdr.msg_name = t.peer.data();
      in[i].msg_hdr.msg_namelen = static_cast<socklen_t>(t.peer.capacity());
      in[i].msg_hdr.msg_iov = &iov[i];
      in[i].msg_hdr.msg_iovlen = 1;
    }
    if (batches >= kMaxBatches) {
      batches = 0;
      co_await asio::post(executor, asio::use_awaitable);
    }
    // While datagrams are queued they are read straight away (the socket is
    // non-blocking); on an empty socket the loop waits in the reactor.
    const int n = ::recvmmsg(fd, in.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      const int err = errno;
      batches = 0;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        auto [ec] = co_await sock.async_wait(udp::socket::wait_read, use_nothrow);
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        continue;
      }
      if (err == EBADF) co_return;
      VG_DEBUG(handler.Logger(), "udp receive failed", log::kv("error", std::strerror(err)));
      // Errors that repeat (out of memory, descriptor trouble) must not spin.
      if (++failures >= 8) {
        asio::steady_timer pause(executor, 50ms);
        co_await pause.async_wait(use_nothrow);
      }
      continue;
    }
    failures = 0;
    if (n == kBatch) ++batches;
    // The batch's log lines leave together, after its replies.
    log::LineBatch lines;
    for (int i = 0; i < n; ++i) {
      UDPTask& t = *tasks[i];
      const size_t size = in[i].msg_len;
      if (size >= kPooledMessageSize || (in[i].msg_hdr.msg_flags & MSG_TRUNC)) {
        // Larger than any query we take: truncated by the receive, unanswerable.
        VG_DEBUG(handler.Logger(), "dropped oversized DNS datagram");
        continue;
      }
      t.peer.resize(in[i].msg_hdr.msg_namelen);
      t.remote = server::ToEndpoint(t.peer.address(), t.peer.port());
      t.fd = fd;
      std::span<uint8_t> bytes(t.m.buffer.Message(), size);
      switch (handler.Admit(bytes, t.remote, t.m.request)) {
        case Intake::Handle:
          break;
        case Intake::FormErr:
          replies.Add(t, handler.FormErrReply(bytes));
          continue;
        case Intake::DropShort:
        case Intake::DropResponse:
          continue;
      }
      std::optional<acl::Decision> upstream;
      if (auto reply = handler.AnswerAtOnce(t, *t.m.request, upstream)) {
        replies.Add(t, *reply);
        continue;
      }
      if (!upstream) continue;
      if (l->inFlight.load(std::memory_order_relaxed) >= l->options.maxInFlight) {
        VG_DEBUG(handler.Logger(), "dropped DNS datagram: too many in flight");
        continue;
      }
      t.listener = l;
      t.loop = &loop;
      switch (handler.StartForward(t, t, *t.m.request, executor)) {
        case Forward::Started:
          l->inFlight.fetch_add(1, std::memory_order_relaxed);
          (void)tasks[i].release();  // Done takes it back
          continue;
        case Forward::Failed:
          if (auto reply = handler.ForwardedReply(t, *t.m.request, Fail("not sent"))) replies.Add(t, *reply);
          continue;
        case Forward::Unavailable:
          break;
      }
      l->inFlight.fetch_add(1, std::memory_order_relaxed);
      net::Spawn(
          executor, "dns udp message", handler.handleDNS(t, *t.m.request, upstream), &handler.Logger(),
          [task = std::move(tasks[i])] { task->listener->inFlight.fetch_sub(1, std::memory_order_relaxed); });
    }
    replies.Flush(fd, handler);
    for (int i = 0; i < n; ++i)
      if (tasks[i]) tasks[i]->Reset();
  }
}

}  // namespace

Result<std::string> ServeUDP(const net::Loops& loops, std::shared_ptr<const Handler> handler,
                             std::string_view bind, const UDPOptions& options) {
  // Room for bursts while every thread is busy; the kernel caps it.
  auto sockets = net::OpenUDP(loops, bind, "udp", {.receiveBuffer = 1 << 20, .spreadDatagrams = true});
  if (!sockets) return std::unexpected(std::move(sockets.error()));
  const std::string bound = net::LocalText(sockets->front().socket);

  auto listener = std::make_shared<UDPListener>();
  listener->handler = std::move(handler);
  listener->options = options;
  for (net::BoundUDP& s : *sockets)
    net::Spawn(*s.loop, "dns udp receive",
               receiveLoop(listener, std::make_shared<udp::socket>(std::move(s.socket)), *s.loop),
               listener->handler->Logger());
  return bound;
}

}  // namespace veilgate::dns
