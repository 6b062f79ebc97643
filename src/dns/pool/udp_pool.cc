#include "dns/pool/udp_pool.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <mutex>

#include "asio/use_nothrow.h"
#include "dns/wire/bytes.h"
#include "dns/wire/constants.h"
#include "log/logger.h"
#include "net/budget.h"
#include "net/burst.h"
#include "net/dialer.h"
#include "net/error_text.h"

namespace veilgate::dns {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// The queries waiting on one socket sit in a table indexed by the low bits
// of their wire ID. An ID is drawn again until its slot is free, so the IDs
// waiting on a socket are distinct and a response finds its query in one
// step; at most half the slots are taken, so a draw rarely repeats.
constexpr size_t kSlots = 1024;
constexpr uint32_t kMaxWaiting = kSlots / 2;
// Larger than any UDP payload.
constexpr size_t kMaxDatagram = 65536;
// Datagrams read from one socket before the loop serves other work.
constexpr int kBurst = 64;
// Datagrams taken by one recvmmsg(2), each into a buffer of its own, and
// queries given to one sendmmsg(2).
constexpr unsigned kRecvBatch = 16;
constexpr unsigned kSendBatch = 64;

// One query of Exchange waiting for its response; lives in the coroutine.
struct Waiter final : PooledQuery {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;             // the deadline; cancelled when the response comes
  std::optional<Result<Bytes>> result;  // set by the socket's reader

  void Done(Result<const wire::Message*> response) override {
    if (response) {
      const std::span<const uint8_t> bytes = (*response)->Wire();
      result.emplace(Bytes(bytes.begin(), bytes.end()));
    } else {
      result.emplace(std::unexpected(std::move(response.error())));
    }
    timer.cancel();
  }
};

std::string errnoText(int err) {
  return net::ErrorText(boost::system::error_code(err, boost::system::system_category()));
}

// One event loop's sockets. Only that loop's thread touches it, except its
// creation (under the pool's lock) and Stats.
class Shard : public std::enable_shared_from_this<Shard> {
 public:
  struct Socket {
    explicit Socket(const asio::any_io_executor& ex) : sock(ex) {}
    udp::socket sock;
    net::IP ip;
    uint16_t port = 0;
    std::array<PooledQuery*, kSlots> waiting{};
    uint32_t count = 0;  // queries waiting
    uint32_t sent = 0;   // queries ever sent
    Clock::time_point opened;
    bool retired = false;  // takes no new query; closes once nothing waits
    bool armed = false;    // a read handler is pending
  };

  Shard(asio::any_io_executor ex, const UDPPoolOptions& options) : ex_(std::move(ex)), options_(options) {
    // Pages nobody writes stay unbacked: small responses touch the first
    // page of each buffer only.
    buffer_.reset(new uint8_t[kMaxDatagram * kRecvBatch]);
    for (unsigned i = 0; i < kRecvBatch; ++i) {
      recvIov_[i] = {buffer_.get() + i * kMaxDatagram, kMaxDatagram};
      recvMsgs_[i].msg_hdr = msghdr{};
      recvMsgs_[i].msg_hdr.msg_iov = &recvIov_[i];
      recvMsgs_[i].msg_hdr.msg_iovlen = 1;
    }
    outbox_.reserve(kSendBatch);
  }

  // A socket to ip:port with room for one more query: the newest one not
  // due for rotation, else a fresh one (retiring a due one), else a due
  // one when the loop has no room for another socket.
  Result<Socket*> SocketFor(const net::IP& ip, uint16_t port) {
    Socket* due = nullptr;
    const Clock::time_point now = Clock::now();
    for (auto it = sockets_.rbegin(); it != sockets_.rend(); ++it) {
      Socket* s = it->get();
      if (s->retired || s->port != port || s->count >= kMaxWaiting || s->ip != ip) continue;
      if (s->sent < options_.rotateQueries && now - s->opened < options_.rotateAge) return s;
      if (!due) due = s;
    }
    if (sockets_.size() >= options_.maxSockets) {
      if (due) return due;
      return Fail("too many upstream queries in flight");
    }
    auto fresh = open(ip, port, now);
    if (!fresh) return fresh;
    if (due) {
      retire(due);
      settle(due);
    }
    return fresh;
  }

  // Enters w (prepared) as waiting on s under a fresh ID and makes sure the
  // socket is read.
  void Add(Socket* s, PooledQuery* w) {
    uint16_t id = RandomQueryID();
    while (s->waiting[id & (kSlots - 1)]) id = RandomQueryID();
    w->query.SetWireID(id);
    w->links.socket = s;
    s->waiting[id & (kSlots - 1)] = w;
    ++s->count;
    ++s->sent;
    arm(s);
  }

  // Takes w out after its wait ended without a response.
  void Remove(Socket* s, PooledQuery* w) {
    unqueue(w);
    s->waiting[w->query.WireID() & (kSlots - 1)] = nullptr;
    --s->count;
    settle(s);
  }

  // Puts a sent query of Start on the deadline list, which then holds its
  // place in the in-flight gate. Deadlines mostly come in order, so the
  // place is looked for from the back.
  void List(PooledQuery* q, Clock::time_point deadline) {
    q->links.deadline = deadline;
    q->links.listed = true;
    PooledQuery* after = tail_;
    while (after && after->links.deadline > deadline) after = after->links.prev;
    q->links.prev = after;
    q->links.next = after ? after->links.next : head_;
    (q->links.next ? q->links.next->links.prev : tail_) = q;
    (after ? after->links.next : head_) = q;
    if (!timerSet_ || deadline < armedFor_) armDeadlines();
  }

  // Sends q's query on s, where q already waits, once this turn of the
  // loop has added all of its queries (see flush).
  void Send(PooledQuery* q) {
    q->links.queued = true;
    outbox_.push_back(q);
    if (flushPosted_) return;
    flushPosted_ = true;
    asio::post(ex_, [self = shared_from_this()] { self->flush(); });
  }

  // The io_context goes away: its sockets go first, while it still exists.
  // A closed shard is never handed out again, not even to a later
  // io_context built at the same address.
  void Close() {
    closed_.store(true, std::memory_order_release);
    while (head_) expire(head_, Error("operation canceled", ErrorKind::Canceled));
    for (PooledQuery* q : outbox_)
      if (q) q->links.queued = false;
    outbox_.clear();
    deadlineTimer_.reset();  // like the sockets, it must not outlive its io_context
    sockets_.clear();
  }
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

  void AddStats(UDPPoolStats& out) const {
    out.opened += stats_.opened;
    out.retired += stats_.retired;
    out.mismatched += stats_.mismatched;
    out.open += sockets_.size();
  }

 private:
  Result<Socket*> open(const net::IP& ip, uint16_t port, Clock::time_point now) {
    auto s = std::make_unique<Socket>(ex_);
    const udp::endpoint to(net::ToAsioAddress(ip), port);
    boost::system::error_code ec;
    s->sock.open(to.protocol(), ec);
    if (ec) return Fail("socket: " + net::ErrorText(ec));
    // Port 0: the kernel picks a random free source port.
    if (options_.source) {
      s->sock.bind(udp::endpoint(net::ToAsioAddress(*options_.source), 0), ec);
      if (ec) return Fail("bind: " + net::ErrorText(ec));
    }
    s->sock.non_blocking(true, ec);
    if (!ec) s->sock.connect(to, ec);
    if (ec) return Fail("connect: " + net::ErrorText(ec));
    s->ip = ip;
    s->port = port;
    s->opened = now;
    ++stats_.opened;
    sockets_.push_back(std::move(s));
    return sockets_.back().get();
  }

  void retire(Socket* s) {
    if (s->retired) return;
    s->retired = true;
    ++stats_.retired;
  }

  // Outside a read handler: a socket nothing waits on stops being read, and
  // closes when retired. A pending handler is cancelled and does it.
  void settle(Socket* s) {
    if (s->count > 0) return;
    if (s->armed) {
      boost::system::error_code ec;
      s->sock.cancel(ec);
      return;
    }
    if (s->retired) destroy(s);
  }

  void destroy(Socket* s) {
    for (auto it = sockets_.begin(); it != sockets_.end(); ++it)
      if (it->get() == s) {
        sockets_.erase(it);
        return;
      }
  }

  void arm(Socket* s) {
    if (s->armed) return;
    s->armed = true;
    s->sock.async_wait(udp::socket::wait_read,
                       [self = shared_from_this(), s](boost::system::error_code) { self->onReadable(s); });
  }

  // Reads what is queued (the edge that woke us, or a cancellation that may
  // have swallowed one), hands each datagram to its query, and waits again
  // while queries wait. After a burst the rest is read in a posted turn.
  void onReadable(Socket* s) {
    s->armed = false;
    const int fd = s->sock.native_handle();
    bool drained = false;
    // The answers' log lines and replies leave together at the end of the burst.
    log::LineBatch lines;
    net::Burst burst;
    for (int read = 0; read < kBurst && !drained;) {
      const int n = ::recvmmsg(fd, recvMsgs_.data(), kRecvBatch, MSG_DONTWAIT, nullptr);
      if (n > 0) {
        for (int i = 0; i < n; ++i)
          dispatch(s, std::span<uint8_t>(static_cast<uint8_t*>(recvIov_[i].iov_base), recvMsgs_[i].msg_len));
        read += n;
        // Fewer than asked for: the queue was empty a moment ago. The wait
        // that follows reports datagrams (or an error) that came meanwhile.
        drained = static_cast<unsigned>(n) < kRecvBatch;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      drained = true;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        // An ICMP error (the upstream port refused): it belongs to no one
        // query in particular, and every query here would meet it.
        failAll(s, "read: " + errnoText(errno));
        retire(s);
      }
    }
    if (s->count == 0) {
      if (s->retired) destroy(s);
      return;
    }
    if (drained) {
      arm(s);
      return;
    }
    s->armed = true;
    asio::post(ex_, [self = shared_from_this(), s] { self->onReadable(s); });
  }

  // Sends the queries added in this turn: consecutive ones of one socket in
  // one sendmmsg(2). A query the kernel refuses ends with "write: <reason>";
  // an ICMP error (a refusal, no route) came back for an earlier datagram of
  // that socket, so the queries waiting there meet it as well. Those end
  // here and leave holes in the outbox, skipped below.
  void flush() {
    flushPosted_ = false;
    if (Closed()) return;
    size_t at = 0;
    while (at < outbox_.size()) {
      if (!outbox_[at]) {
        ++at;
        continue;
      }
      auto* s = static_cast<Socket*>(outbox_[at]->links.socket);
      unsigned n = 0;
      for (; n < kSendBatch && at + n < outbox_.size(); ++n) {
        PooledQuery* q = outbox_[at + n];
        if (!q || q->links.socket != s) break;
        const std::span<const uint8_t> bytes = q->query.Bytes();
        sendIov_[n] = {const_cast<uint8_t*>(bytes.data()), bytes.size()};
        sendMsgs_[n].msg_hdr = msghdr{};
        sendMsgs_[n].msg_hdr.msg_iov = &sendIov_[n];
        sendMsgs_[n].msg_hdr.msg_iovlen = 1;
      }
      const int sent = ::sendmmsg(s->sock.native_handle(), sendMsgs_.data(), n, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent > 0) {
        for (int i = 0; i < sent; ++i) outbox_[at + static_cast<size_t>(i)]->links.queued = false;
        at += static_cast<size_t>(sent);
        continue;
      }
      const int err = sent < 0 ? errno : EIO;
      PooledQuery* q = outbox_[at];
      q->links.queued = false;
      outbox_[at++] = nullptr;
      finish(s, q, Fail("write: " + errnoText(err)));
      if (err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH) {
        failAll(s, "read: " + errnoText(err));
        retire(s);
      }
      settle(s);
    }
    outbox_.clear();
  }

  // A query that ends before the turn's flush is taken out of the outbox.
  void unqueue(PooledQuery* q) {
    if (!q->links.queued) return;
    q->links.queued = false;
    for (PooledQuery*& e : outbox_)
      if (e == q) e = nullptr;
  }

  // Only a response to the waiting query with this ID ends its wait; any
  // other datagram retires the socket.
  void dispatch(Socket* s, std::span<uint8_t> datagram) {
    if (datagram.size() >= wire::kHeaderSize) {
      const uint16_t id = wire::detail::Get16(datagram.data());
      PooledQuery* w = s->waiting[id & (kSlots - 1)];
      if (w && w->query.WireID() == id) {
        auto msg = wire::Message::Parse(datagram, {.allowTrailingBytes = true});
        if (msg && w->query.Matches(*msg)) {
          // Patched in place: the parsed view reads the same bytes.
          PutMessageID(datagram, w->query.CallerID());
          finish(s, w, &*msg);
          return;
        }
      }
    }
    ++stats_.mismatched;
    retire(s);
  }

  void finish(Socket* s, PooledQuery* w, Result<const wire::Message*> result) {
    unqueue(w);
    s->waiting[w->query.WireID() & (kSlots - 1)] = nullptr;
    --s->count;
    unlist(w);
    w->Done(std::move(result));
  }

  void failAll(Socket* s, const std::string& why) {
    for (PooledQuery* w : s->waiting)
      if (w) finish(s, w, Fail(why));
  }

  // Off the deadline list, giving back its place in the in-flight gate.
  void unlist(PooledQuery* q) {
    if (!q->links.listed) return;
    q->links.listed = false;
    (q->links.prev ? q->links.prev->links.next : head_) = q->links.next;
    (q->links.next ? q->links.next->links.prev : tail_) = q->links.prev;
    q->links.prev = q->links.next = nullptr;
    net::UpstreamQueryGate().Give();
  }

  // Ends a listed query without a response.
  void expire(PooledQuery* q, Error why) {
    auto* s = static_cast<Socket*>(q->links.socket);
    unqueue(q);
    s->waiting[q->query.WireID() & (kSlots - 1)] = nullptr;
    --s->count;
    unlist(q);
    if (!Closed()) settle(s);
    q->Done(std::unexpected(std::move(why)));
  }

  // One timer per loop for the deadlines of Start's queries, set for the
  // earliest; a query answered before its deadline leaves the timer as it
  // is, so it may fire once with nothing due.
  void armDeadlines() {
    timerSet_ = true;
    armedFor_ = head_->links.deadline;
    if (!deadlineTimer_) deadlineTimer_.emplace(ex_);
    deadlineTimer_->expires_at(armedFor_);
    deadlineTimer_->async_wait([self = shared_from_this()](boost::system::error_code ec) {
      // Cancelled: set again for an earlier deadline, or the loop shuts down.
      if (ec != asio::error::operation_aborted) self->onDeadline();
    });
  }

  void onDeadline() {
    timerSet_ = false;
    const Clock::time_point now = Clock::now();
    while (head_ && head_->links.deadline <= now) expire(head_, Error("i/o timeout", ErrorKind::Timeout));
    if (head_ && !timerSet_) armDeadlines();
  }

  asio::any_io_executor ex_;
  const UDPPoolOptions options_;
  std::vector<std::unique_ptr<Socket>> sockets_;
  std::unique_ptr<uint8_t[]> buffer_;  // kRecvBatch datagrams of one read per loop
  std::array<iovec, kRecvBatch> recvIov_{};
  std::array<mmsghdr, kRecvBatch> recvMsgs_{};
  std::vector<PooledQuery*> outbox_;  // added in this turn, sent by flush
  std::array<iovec, kSendBatch> sendIov_{};
  std::array<mmsghdr, kSendBatch> sendMsgs_{};
  bool flushPosted_ = false;
  UDPPoolStats stats_;
  std::atomic<bool> closed_{false};
  PooledQuery* head_ = nullptr;  // Start's queries, earliest deadline first
  PooledQuery* tail_ = nullptr;
  std::optional<asio::steady_timer> deadlineTimer_;  // made on first use, gone at Close
  Clock::time_point armedFor_{};
  bool timerSet_ = false;
};

// Closes the pools' sockets of an io_context while it shuts down: the
// sockets must not outlive it, and a pool may.
class ShardCloser : public asio::execution_context::service {
 public:
  using key_type = ShardCloser;
  static inline asio::execution_context::id id;

  explicit ShardCloser(asio::execution_context& ctx) : service(ctx) {}

  void Add(const std::shared_ptr<Shard>& shard) {
    std::lock_guard lock(mu_);
    std::erase_if(shards_, [](const std::weak_ptr<Shard>& w) { return w.expired(); });
    shards_.push_back(shard);
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mu_);
    for (auto& w : shards_)
      if (auto s = w.lock()) s->Close();
    shards_.clear();
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<Shard>> shards_;
};

}  // namespace

// One shard per io_context, found by a scan of a few atomics: the loops
// are few, and only the first query on a loop takes the lock. An entry whose
// io_context shut down is taken over by the next new one (an io_context may
// be built again at the address of one gone, so the key alone says nothing).
struct UDPPool::Shards {
  static constexpr size_t kMax = 256;
  std::array<std::atomic<const void*>, kMax> keys{};
  std::array<std::atomic<Shard*>, kMax> entries{};
  std::atomic<size_t> count{0};
  std::mutex mu;
  std::vector<std::shared_ptr<Shard>> owned;  // every shard made, under mu

  Shard* Find(const void* key) const {
    const size_t n = count.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; ++i) {
      if (keys[i].load(std::memory_order_acquire) != key) continue;
      Shard* s = entries[i].load(std::memory_order_acquire);
      if (s && !s->Closed()) return s;
    }
    return nullptr;
  }

  Shard* For(const asio::any_io_executor& ex, const UDPPoolOptions& options) {
    asio::execution_context& ctx = asio::query(ex, asio::execution::context);
    if (Shard* s = Find(&ctx)) return s;
    std::lock_guard lock(mu);
    if (Shard* s = Find(&ctx)) return s;
    const size_t n = count.load(std::memory_order_relaxed);
    size_t slot = n;
    for (size_t i = 0; i < n && slot == n; ++i)
      if (Shard* s = entries[i].load(std::memory_order_relaxed); !s || s->Closed()) slot = i;
    if (slot == kMax) return nullptr;
    auto shard = std::make_shared<Shard>(ex, options);
    asio::use_service<ShardCloser>(ctx).Add(shard);
    owned.push_back(shard);
    // The entry first, then its key: a reader that sees the key sees it.
    entries[slot].store(shard.get(), std::memory_order_release);
    keys[slot].store(&ctx, std::memory_order_release);
    if (slot == n) count.store(n + 1, std::memory_order_release);
    return shard.get();
  }
};

UDPPool::UDPPool(UDPPoolOptions options)
    : options_(std::move(options)), shards_(std::make_unique<Shards>()) {}

UDPPool::~UDPPool() = default;

UDPPoolStats UDPPool::Stats() const {
  UDPPoolStats out;
  std::lock_guard lock(shards_->mu);
  for (const auto& shard : shards_->owned) shard->AddStats(out);
  return out;
}

asio::awaitable<Result<Bytes>> UDPPool::Exchange(const net::IP& ip, uint16_t port,
                                                 std::span<const uint8_t> query, Clock::duration timeout,
                                                 uint16_t ednsPayload) {
  auto ex = co_await asio::this_coro::executor;
  Waiter w(ex);
  if (auto st = w.query.Prepare(query, ednsPayload); !st) co_return std::unexpected(std::move(st.error()));

  net::DescriptorGate& gate = net::UpstreamQueryGate();
  if (!gate.TryTake()) co_return Fail("too many upstream queries in flight");
  struct Release {
    net::DescriptorGate& g;
    ~Release() { g.Give(); }
  } release{gate};

  Shard* shard = shards_->For(ex, options_);
  if (!shard) co_return Fail("too many event loops");
  auto socket = shard->SocketFor(ip, port);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  Shard::Socket* s = *socket;
  shard->Add(s, &w);
  shard->Send(&w);

  w.timer.expires_after(timeout);
  auto [ec] = co_await w.timer.async_wait(use_nothrow);
  // The reader may have ended the wait (a response, a socket error) after
  // the deadline passed but before this coroutine ran: its result wins.
  if (w.result) co_return std::move(*w.result);
  shard->Remove(s, &w);
  if (ec) co_return Fail("operation canceled", ErrorKind::Canceled);
  co_return Fail("i/o timeout", ErrorKind::Timeout);
}

Status UDPPool::Start(const asio::any_io_executor& ex, const net::IP& ip, uint16_t port, PooledQuery& q,
                      Clock::duration timeout) {
  net::DescriptorGate& gate = net::UpstreamQueryGate();
  if (!gate.TryTake()) return Fail("too many upstream queries in flight");
  Shard* shard = shards_->For(ex, options_);
  auto socket = shard ? shard->SocketFor(ip, port) : Result<Shard::Socket*>(Fail("too many event loops"));
  if (!socket) {
    gate.Give();
    return std::unexpected(std::move(socket.error()));
  }
  Shard::Socket* s = *socket;
  shard->Add(s, &q);
  shard->List(&q, Clock::now() + timeout);
  shard->Send(&q);
  return Ok();
}

}  // namespace veilgate::dns
