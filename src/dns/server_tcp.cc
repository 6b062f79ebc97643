// DNS over TCP and over TLS (RFC 7858): the same stream code, with or without
// a TLS layer. Each message has a 2-byte length in front (RFC 1035 4.2.2).
// A connection may carry many messages. The reader answers every complete
// message a read brought that the service answers itself and sends those
// answers in one write, in order; a question for the upstream gets a task of
// its own and is answered when ready, in any order (RFC 7766 6.2.1.1).
// Writes take turns.
//
// Everything of one connection runs on its strand: the reader, the message
// tasks, the writes and the watchdog, so the connection needs no lock.
// Slow or idle clients are bounded: a connection without a complete message
// or a finished write for the idle time-out is closed (also one stuck in
// the middle of a message), the number of connections is capped, and a
// connection is not read while it has too many messages in flight.
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>

#include "dns/handler.h"
#include "dns/run_dns.h"
#include "dns/server_common.h"
#include "dns/server_task.h"
#include "dns/wire/bytes.h"
#include "net/error_text.h"
#include "net/spawn.h"

namespace veilgate::dns {

struct TLSServerConfig {
  TLSServerConfig() : context(boost::asio::ssl::context::tls_server) {}
  boost::asio::ssl::context context;
};

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using TLSStream = ssl::stream<tcp::socket>;

// A TLS close is polite, not owed: the client gets this long for it.
constexpr auto kShutdownBudget = 2s;
// Read-ahead per connection, allocated when it starts reading.
constexpr size_t kReadBuffer = 4096;
// The replies of one read are gathered into one write; a buffer grown larger
// than this by a large reply is not kept for the next.
constexpr size_t kPendingKept = 16384;

// What the connections of one listener share.
struct StreamListener {
  std::shared_ptr<const Handler> handler;
  StreamOptions options;
  std::shared_ptr<TLSServerConfig> tls;  // null for plain TCP
  std::atomic<size_t> connections{0};

  template <class Stream>
  static constexpr bool isTLS() {
    return std::is_same_v<Stream, TLSStream>;
  }
};

tcp::socket& lowest(tcp::socket& s) { return s; }
tcp::socket& lowest(TLSStream& s) { return s.next_layer(); }

template <class Stream>
class StreamConn;

// One message of a connection from its length prefix to its reply; pooled.
template <class Stream>
class StreamTask final : public ResponseWriter {
 public:
  MessageState m;
  std::shared_ptr<StreamConn<Stream>> conn;  // set while the task is handled on its own
  const acl::Endpoint* remote = nullptr;     // the connection's client, set with each message

  const acl::Endpoint& RemoteAddr() const override { return *remote; }
  bool Datagram() const override { return false; }
  std::span<uint8_t> ReplyBuffer(size_t atLeast) override { return m.buffer.ReplyArea(atLeast); }
  std::string& NameText() override { return m.nameText; }
  asio::awaitable<Status> WriteMsg(std::span<const uint8_t> reply) override;

  void Reset() {
    m.Reset();
    conn.reset();
  }
};

template <class Stream>
class StreamConn : public std::enable_shared_from_this<StreamConn<Stream>> {
 public:
  using TaskPtr = typename Pool<StreamTask<Stream>>::Ptr;

  StreamConn(std::shared_ptr<StreamListener> listener, Stream stream, acl::Endpoint remote)
      : listener_(std::move(listener)),
        handler_(*listener_->handler),
        stream_(std::move(stream)),
        remote_(std::move(remote)),
        watchdog_(stream_.get_executor()),
        writeTurn_(stream_.get_executor(), Clock::time_point::max()),
        readTurn_(stream_.get_executor(), Clock::time_point::max()) {}

  ~StreamConn() { listener_->connections.fetch_sub(1, std::memory_order_relaxed); }

  // The connection's life: handshake, messages until the client stops or
  // falls silent, the replies still owed, the close.
  asio::awaitable<void> Run() {
    auto self = this->shared_from_this();
    setDeadline(Clock::now() +
                (isTLS() ? listener_->options.handshakeTimeout : listener_->options.idleTimeout));
    net::Spawn(stream_.get_executor(), "dns connection watchdog", watchdog(self), &handler_.Logger(),
               [self] {});

    if (co_await handshake()) co_await readMessages();
    co_await drain();
    co_await close();
    closed_ = true;
    watchdog_.cancel();
  }

  // Writes one framed reply when its turn comes.
  asio::awaitable<Status> Write(std::span<const uint8_t> framed) {
    while (writing_) co_await writeTurn_.async_wait(use_nothrow);  // woken by cancel_one
    if (broken_) co_return Fail("connection closed");
    if constexpr (!isTLS()) {
      // Most replies fit the socket's send buffer: sent at once, without
      // suspending (the socket is non-blocking).
      boost::system::error_code ec;
      const size_t sent = stream_.write_some(asio::buffer(framed.data(), framed.size()), ec);
      if (ec && ec != asio::error::would_block) {
        broken_ = true;
        co_return Failf("write {}: {}", remote_.String(), server::ErrorText(ec));
      }
      framed = framed.subspan(ec ? 0 : sent);
      if (framed.empty()) {
        setDeadline(Clock::now() + listener_->options.idleTimeout);
        co_return Ok();
      }
    }
    writing_ = true;
    auto [ec, n] =
        co_await asio::async_write(stream_, asio::buffer(framed.data(), framed.size()), use_nothrow);
    writing_ = false;
    writeTurn_.cancel_one();
    if (ec) {
      broken_ = true;
      co_return Failf("write {}: {}", remote_.String(), server::ErrorText(ec));
    }
    setDeadline(Clock::now() + listener_->options.idleTimeout);
    co_return Ok();
  }

 private:
  static constexpr bool isTLS() { return std::is_same_v<Stream, TLSStream>; }

  asio::awaitable<bool> handshake() {
    if constexpr (isTLS()) {
      auto [ec] = co_await stream_.async_handshake(ssl::stream_base::server, use_nothrow);
      if (ec) {
        VG_DEBUG(handler_.Logger(), "DNS-over-TLS handshake failed", log::kv("error", server::ErrorText(ec)),
                 log::kv("client", remote_.String()));
        co_return false;
      }
      setDeadline(Clock::now() + listener_->options.idleTimeout);
    }
    co_return true;
  }

  // Reads what the socket has, answers every complete message in it, and
  // sends the answers it could give at once together, in order, before the
  // next read. A question that needs the upstream gets a task of its own and
  // is answered when ready.
  asio::awaitable<void> readMessages() {
    readBuffer_.reset(new uint8_t[kReadBuffer]);
    TaskPtr task;
    for (;;) {
      while (inFlight_ >= listener_->options.maxInFlightPerConnection) co_await waitReadTurn();
      answerBuffered(task);
      if (!pending_.empty() && !co_await flushPending()) co_return;
      if (inFlight_ >= listener_->options.maxInFlightPerConnection) continue;
      if (!co_await readMore(task)) co_return;
    }
  }

  // Takes every complete message the read-ahead holds, up to the in-flight cap.
  void answerBuffered(TaskPtr& task) {
    log::LineBatch lines;  // the answers' log lines leave together
    bool took = false;
    while (inFlight_ < listener_->options.maxInFlightPerConnection) {
      const size_t have = readEnd_ - readPos_;
      if (have < kFrameRoom) break;
      const uint8_t* at = readBuffer_.get() + readPos_;
      const size_t size = wire::detail::Get16(at);
      if (have < kFrameRoom + size) break;
      if (!task) task = Pool<StreamTask<Stream>>::Instance().Take();
      task->m.buffer.Reserve(size);
      std::memcpy(task->m.buffer.Message(), at + kFrameRoom, size);
      readPos_ += kFrameRoom + size;
      took = true;
      take(task, size);
    }
    if (took) setDeadline(Clock::now() + listener_->options.idleTimeout);
  }

  // More bytes from the stream. A message larger than the read-ahead is read
  // straight into its task's buffer and taken here.
  asio::awaitable<bool> readMore(TaskPtr& task) {
    const size_t have = readEnd_ - readPos_;
    uint8_t* at = readBuffer_.get() + readPos_;
    if (have >= kFrameRoom && kFrameRoom + wire::detail::Get16(at) > kReadBuffer) {
      const size_t size = wire::detail::Get16(at);
      if (!task) task = Pool<StreamTask<Stream>>::Instance().Take();
      MessageBuffer& buf = task->m.buffer;
      buf.Reserve(size);
      const size_t part = have - kFrameRoom;
      std::memcpy(buf.Message(), at + kFrameRoom, part);
      readPos_ = readEnd_ = 0;
      auto [ec, got] =
          co_await asio::async_read(stream_, asio::buffer(buf.Message() + part, size - part), use_nothrow);
      if (ec) co_return false;
      setDeadline(Clock::now() + listener_->options.idleTimeout);
      log::LineBatch lines;
      take(task, size);
      co_return true;
    }
    if (readPos_ > 0) {  // the start of a message moves to the front
      std::memmove(readBuffer_.get(), at, have);
      readPos_ = 0;
      readEnd_ = have;
    }
    auto [ec, got] = co_await stream_.async_read_some(
        asio::buffer(readBuffer_.get() + readEnd_, kReadBuffer - readEnd_), use_nothrow);
    if (ec) co_return false;
    readEnd_ += got;
    if constexpr (isTLS()) readDecrypted();
    co_return true;
  }

  // A client that pipelines sends a TLS record per message, and one read of
  // the stream yields one record: the records already received are taken
  // here without waiting, so that their messages are answered together.
  void readDecrypted() {
    SSL* ssl = stream_.native_handle();
    while (readEnd_ < kReadBuffer) {
      const int n = SSL_read(ssl, readBuffer_.get() + readEnd_, static_cast<int>(kReadBuffer - readEnd_));
      if (n <= 0) {
        // Nothing more at hand (or an error or close the next read reports).
        ERR_clear_error();
        return;
      }
      readEnd_ += static_cast<size_t>(n);
    }
  }

  // One message in its task's buffer: answered at once into the pending
  // replies, or handed to a task of its own.
  void take(TaskPtr& task, size_t size) {
    StreamTask<Stream>& t = *task;
    t.remote = &remote_;
    std::span<uint8_t> bytes(t.m.buffer.Message(), size);
    switch (handler_.Admit(bytes, remote_, t.m.request)) {
      case Intake::Handle: {
        std::optional<acl::Decision> upstream;
        if (auto reply = handler_.AnswerAtOnce(t, *t.m.request, upstream)) {
          queue(*reply);
        } else if (upstream) {
          spawn(std::move(task), handler_.handleDNS(t, *t.m.request, upstream));
          return;
        }
        break;
      }
      case Intake::FormErr:
        queue(handler_.FormErrReply(bytes));
        break;
      case Intake::DropShort:
      case Intake::DropResponse:
        break;
    }
    t.m.Reset();  // the task is used again for the next message
  }

  // Adds one reply, framed, to those sent after this read.
  void queue(std::span<const uint8_t> reply) {
    uint8_t prefix[kFrameRoom];
    wire::detail::Put16(prefix, static_cast<uint16_t>(reply.size()));
    pending_.insert(pending_.end(), prefix, prefix + kFrameRoom);
    pending_.insert(pending_.end(), reply.begin(), reply.end());
  }

  asio::awaitable<bool> flushPending() {
    const Status st = co_await Write(pending_);
    pending_.clear();
    if (pending_.capacity() > kPendingKept) pending_ = std::vector<uint8_t>();
    if (!st) {
      VG_ERROR(handler_.Logger(), "failed to write DNS response", log::err(st.error()));
      co_return false;
    }
    co_return true;
  }

  void spawn(TaskPtr task, asio::awaitable<void> work) {
    ++inFlight_;
    task->conn = this->shared_from_this();
    auto strand = stream_.get_executor();
    // The completion runs on the strand too: the counters need no lock.
    net::Spawn(strand, "dns stream message", std::move(work), &handler_.Logger(),
               asio::bind_executor(strand, [task = std::move(task)] {
                 StreamConn& c = *task->conn;
                 --c.inFlight_;
                 c.readTurn_.cancel_one();
               }));
  }

  asio::awaitable<void> waitReadTurn() { co_await readTurn_.async_wait(use_nothrow); }

  // The replies still owed after the client stopped sending.
  asio::awaitable<void> drain() {
    while (inFlight_ > 0) co_await waitReadTurn();
  }

  asio::awaitable<void> close() {
    boost::system::error_code ec;
    if constexpr (isTLS()) {
      if (!timedOut_ && !broken_) {
        setDeadline(Clock::now() + kShutdownBudget);
        co_await stream_.async_shutdown(use_nothrow);
      }
    }
    lowest(stream_).shutdown(tcp::socket::shutdown_both, ec);
    lowest(stream_).close(ec);
  }

  // Moves the deadline; an earlier one wakes the watchdog to re-arm.
  void setDeadline(Clock::time_point t) {
    const bool earlier = t < deadline_;
    deadline_ = t;
    if (earlier) watchdog_.cancel();
  }

  // Sleeps until the deadline, which may have moved meanwhile; closes the
  // socket once it has really passed, which ends every pending operation.
  asio::awaitable<void> watchdog(std::shared_ptr<StreamConn> /*self: kept alive while waiting*/) {
    while (!closed_) {
      watchdog_.expires_at(deadline_);
      co_await watchdog_.async_wait(use_nothrow);
      if (closed_) break;
      if (Clock::now() >= deadline_) {
        timedOut_ = true;
        broken_ = true;
        VG_DEBUG(handler_.Logger(), "closing idle DNS connection", log::kv("client", remote_.String()));
        boost::system::error_code ec;
        lowest(stream_).close(ec);
        break;
      }
    }
  }

  std::shared_ptr<StreamListener> listener_;
  const Handler& handler_;
  Stream stream_;
  acl::Endpoint remote_;
  asio::steady_timer watchdog_;
  asio::steady_timer writeTurn_;           // never expires: waiters are woken one by one
  asio::steady_timer readTurn_;            // the same, for the reader waiting on in-flight tasks
  std::unique_ptr<uint8_t[]> readBuffer_;  // bytes read ahead of the message being taken
  std::vector<uint8_t> pending_;           // framed replies of the messages of one read
  size_t readPos_ = 0, readEnd_ = 0;
  Clock::time_point deadline_ = Clock::time_point::max();
  size_t inFlight_ = 0;
  bool writing_ = false;
  bool broken_ = false;  // a write failed or the socket was closed: no more writes
  bool timedOut_ = false;
  bool closed_ = false;
};

template <class Stream>
asio::awaitable<Status> StreamTask<Stream>::WriteMsg(std::span<const uint8_t> reply) {
  // The reply area always has the frame room in front of it.
  uint8_t* framed = const_cast<uint8_t*>(reply.data()) - kFrameRoom;
  wire::detail::Put16(framed, static_cast<uint16_t>(reply.size()));
  co_return co_await conn->Write(std::span<const uint8_t>(framed, reply.size() + kFrameRoom));
}

template <class Stream>
Stream makeStream(tcp::socket sock, StreamListener& l);

template <>
tcp::socket makeStream<tcp::socket>(tcp::socket sock, StreamListener&) {
  // For the writes tried at once; asynchronous operations are not affected.
  boost::system::error_code ec;
  sock.non_blocking(true, ec);
  return sock;
}

template <>
TLSStream makeStream<TLSStream>(tcp::socket sock, StreamListener& l) {
  return TLSStream(std::move(sock), l.tls->context);
}

// Opens one listening socket per loop; every accepted connection runs on a
// strand of its loop.
template <class Stream>
Result<std::string> serveStream(const net::Loops& loops, std::shared_ptr<StreamListener> l,
                                std::string_view bind, std::string_view network) {
  auto acceptors = net::OpenTCP(loops, bind, network);
  if (!acceptors) return std::unexpected(std::move(acceptors.error()));
  const std::string bound = net::LocalText(acceptors->front().acceptor);
  const char* name = StreamListener::isTLS<Stream>() ? "dns tls accept" : "dns tcp accept";
  net::StartAccepting(std::move(*acceptors), l->handler->Logger(), name, [l](tcp::socket sock) {
    const Handler& handler = *l->handler;
    boost::system::error_code opt;
    if (l->connections.load(std::memory_order_relaxed) >= l->options.maxConnections) {
      VG_DEBUG(handler.Logger(), "closing DNS connection: too many open");
      sock.close(opt);
      return;
    }
    const tcp::endpoint peer = sock.remote_endpoint(opt);
    if (opt) return;  // already gone
    sock.set_option(tcp::no_delay(true), opt);
    l->connections.fetch_add(1, std::memory_order_relaxed);
    auto strand = sock.get_executor();
    auto conn = std::make_shared<StreamConn<Stream>>(l, makeStream<Stream>(std::move(sock), *l),
                                                     server::ToEndpoint(peer.address(), peer.port()));
    // The completion keeps the connection alive until Run ends.
    net::Spawn(strand, "dns stream connection", conn->Run(), &handler.Logger(), [l, conn] {});
  });
  return bound;
}

// Offers "dot" back to a client that lists it; any other list gets no ALPN
// answer at all rather than a failed handshake.
int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  static constexpr unsigned char kDoT[] = {'d', 'o', 't'};
  for (unsigned i = 0; i < inlen;) {
    unsigned len = in[i];
    if (i + 1 + len > inlen) break;
    if (len == sizeof kDoT && std::memcmp(in + i + 1, kDoT, sizeof kDoT) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("open {}: {}", path, std::strerror(errno));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Failf("read {}: {}", path, std::strerror(errno));
  return data;
}

}  // namespace

Result<std::string> ServeTCP(const net::Loops& loops, std::shared_ptr<const Handler> handler,
                             std::string_view bind, const StreamOptions& options) {
  auto l = std::make_shared<StreamListener>();
  l->handler = std::move(handler);
  l->options = options;
  return serveStream<tcp::socket>(loops, std::move(l), bind, "tcp");
}

Result<std::shared_ptr<TLSServerConfig>> LoadDoTConfig(const std::string& certFile,
                                                       const std::string& keyFile) {
  auto cert = readFile(certFile);
  if (!cert) return std::unexpected(std::move(cert.error()));
  auto key = readFile(keyFile);
  if (!key) return std::unexpected(std::move(key.error()));

  auto config = std::make_shared<TLSServerConfig>();
  ssl::context& ctx = config->context;
  boost::system::error_code ec;
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                  ec);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  ctx.use_certificate_chain(asio::buffer(*cert), ec);
  if (ec) return Failf("tls: failed to load certificate chain from {}: {}", certFile, server::ErrorText(ec));
  ctx.use_private_key(asio::buffer(*key), ssl::context::pem, ec);
  if (ec) return Failf("tls: failed to load private key from {}: {}", keyFile, server::ErrorText(ec));
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1)
    return Fail("tls: private key does not match public key");
  SSL_CTX_set_alpn_select_cb(ctx.native_handle(), selectALPN, nullptr);
  return config;
}

Result<std::string> ServeTLS(const net::Loops& loops, std::shared_ptr<const Handler> handler,
                             std::string_view bind, std::shared_ptr<TLSServerConfig> tls,
                             const StreamOptions& options) {
  auto l = std::make_shared<StreamListener>();
  l->handler = std::move(handler);
  l->options = options;
  l->tls = std::move(tls);
  return serveStream<TLSStream>(loops, std::move(l), bind, "tcp");
}

}  // namespace veilgate::dns
