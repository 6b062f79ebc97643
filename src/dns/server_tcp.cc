// DNS over TCP and over TLS (RFC 7858): the same stream code, with or without
// a TLS layer. Each message has a 2-byte length in front (RFC 1035 4.2.2).
// A connection may carry many messages; each is handled by a task of its own
// and answered when ready, in any order (RFC 7766 6.2.1.1); writes take turns.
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
// Read-ahead per connection, allocated at its first read.
constexpr size_t kReadBuffer = 4096;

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
  std::shared_ptr<StreamConn<Stream>> conn;  // set while the task is handled

  const acl::Endpoint& RemoteAddr() const override;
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

  const acl::Endpoint& Remote() const { return remote_; }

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

  asio::awaitable<void> readMessages() {
    TaskPtr task;
    for (;;) {
      while (inFlight_ >= listener_->options.maxInFlightPerConnection) co_await waitReadTurn();
      if (!task) task = Pool<StreamTask<Stream>>::Instance().Take();
      MessageBuffer& buf = task->m.buffer;
      uint8_t* prefix = buf.Message() - kFrameRoom;
      if (!co_await readExact(prefix, kFrameRoom)) co_return;
      const size_t size = wire::detail::Get16(prefix);
      buf.Reserve(size);
      if (!co_await readExact(buf.Message(), size)) co_return;
      setDeadline(Clock::now() + listener_->options.idleTimeout);

      std::span<uint8_t> bytes(buf.Message(), size);
      switch (handler_.Admit(bytes, remote_, task->m.request)) {
        case Intake::Handle: {
          StreamTask<Stream>& t = *task;
          spawn(std::move(task), handler_.handleDNS(t, *t.m.request));
          break;
        }
        case Intake::FormErr: {
          StreamTask<Stream>& t = *task;
          spawn(std::move(task), writeOnly(t, handler_.FormErrReply(bytes)));
          break;
        }
        case Intake::DropShort:
        case Intake::DropResponse:
          break;  // the task is used again for the next message
      }
    }
  }

  // Exactly n bytes, first from what an earlier read brought in: the
  // queries a client pipelines come out of one read. A large message goes
  // straight into place.
  asio::awaitable<bool> readExact(uint8_t* dst, size_t n) {
    if (!readBuffer_) readBuffer_.reset(new uint8_t[kReadBuffer]);
    for (;;) {
      const size_t take = std::min(n, readEnd_ - readPos_);
      std::memcpy(dst, readBuffer_.get() + readPos_, take);
      readPos_ += take;
      dst += take;
      n -= take;
      if (n == 0) co_return true;
      if (n >= kReadBuffer) {
        auto [ec, got] = co_await asio::async_read(stream_, asio::buffer(dst, n), use_nothrow);
        co_return !ec;
      }
      auto [ec, got] =
          co_await stream_.async_read_some(asio::buffer(readBuffer_.get(), kReadBuffer), use_nothrow);
      if (ec) co_return false;
      readPos_ = 0;
      readEnd_ = got;
    }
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

  asio::awaitable<void> writeOnly(StreamTask<Stream>& t, std::span<const uint8_t> reply) {
    if (auto st = co_await t.WriteMsg(reply); !st)
      VG_ERROR(handler_.Logger(), "failed to write DNS response", log::err(st.error()));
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
  size_t readPos_ = 0, readEnd_ = 0;
  Clock::time_point deadline_ = Clock::time_point::max();
  size_t inFlight_ = 0;
  bool writing_ = false;
  bool broken_ = false;  // a write failed or the socket was closed: no more writes
  bool timedOut_ = false;
  bool closed_ = false;
};

template <class Stream>
const acl::Endpoint& StreamTask<Stream>::RemoteAddr() const {
  return conn->Remote();
}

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
