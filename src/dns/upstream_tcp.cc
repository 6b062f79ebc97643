#include "dns/upstream_tcp.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "asio/use_nothrow.h"
#include "dns/upstream_udp.h"
#include "dns/wire/bytes.h"
#include "net/dialer.h"
#include "net/error_text.h"
#include "net/spawn.h"

namespace veilgate::dns {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;

// Far more than any server lets one connection pipeline; past it a query
// fails at once rather than making ID choice slow.
constexpr size_t kMaxInFlight = 8192;
// Room for the largest framed message, so a partial one always fits.
constexpr size_t kReadBuffer = 2 + 65535 + 1024;

// How a connection is made and what it carries: a plain socket for TCP, a
// TLS stream for DNS over TLS.
struct DialTarget {
  std::shared_ptr<net::Dialer> dialer;
  std::string address;  // "host:port" to dial: the endpoint, or the bootstrap address
  std::optional<net::IP> sourceAddr;

  asio::awaitable<Result<tcp::socket>> Dial(asio::any_io_executor ex, Clock::duration limit) const {
    Result<tcp::socket> sock = Fail("not dialled");
    if (dialer) {
      sock = co_await dialer->Dial(ex, address, {.connectTimeout = limit});
    } else {
      // Without a dialer the connection leaves from the chosen source address.
      net::DirectDialer direct;
      sock = co_await direct.Dial(ex, address, {.localAddr = sourceAddr, .connectTimeout = limit});
    }
    // Queries are small writes that must leave at once: Nagle's algorithm
    // would hold one back until the previous answer's ACK.
    if (sock) {
      boost::system::error_code ignored;
      sock->set_option(tcp::no_delay(true), ignored);
    }
    co_return sock;
  }
};

struct TCPLink {
  using Stream = tcp::socket;
  DialTarget target;

  asio::awaitable<Result<Stream>> Open(asio::any_io_executor ex, Clock::duration limit) const {
    co_return co_await target.Dial(ex, limit);
  }
  static tcp::socket& Lowest(Stream& s) { return s; }
};

std::string tlsErrorText(const boost::system::error_code& ec, SSL* ssl) {
  std::string text = net::ErrorText(ec);
  if (ssl) {
    if (long verify = SSL_get_verify_result(ssl); verify != X509_V_OK)
      text += std::string(": ") + X509_verify_cert_error_string(verify);
  }
  return text;
}

struct TLSLink {
  using Stream = ssl::stream<tcp::socket>;
  DialTarget target;
  std::string serverName;
  bool serverNameIsIP = false;
  std::unique_ptr<ssl::context> context;  // shared by every connection of the resolver

  asio::awaitable<Result<Stream>> Open(asio::any_io_executor ex, Clock::duration limit) const {
    const auto deadline = Clock::now() + limit;
    auto sock = co_await target.Dial(ex, limit);
    if (!sock) co_return std::unexpected(std::move(sock.error()));
    Stream stream(std::move(*sock), *context);

    SSL* handle = stream.native_handle();
    // SNI carries host names only (RFC 6066); an address is checked against
    // the certificate's IP entries instead.
    if (!serverNameIsIP && SSL_set_tlsext_host_name(handle, serverName.c_str()) != 1)
      co_return Fail("tls: cannot set server name " + serverName);
    X509_VERIFY_PARAM* param = SSL_get0_param(handle);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int set = serverNameIsIP
                        ? X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str())
                        : X509_VERIFY_PARAM_set1_host(param, serverName.c_str(), serverName.size());
    if (set != 1) co_return Fail("tls: cannot set the name to verify " + serverName);

    asio::steady_timer timer(ex);
    timer.expires_at(deadline);
    auto outcome = co_await (stream.async_handshake(ssl::stream_base::client, use_nothrow) ||
                             timer.async_wait(use_nothrow));
    const std::string where = fmt::format("tls handshake with {} ({})", serverName, target.address);
    if (outcome.index() == 1) {
      if (auto [ec] = std::get<1>(outcome); ec)
        co_return Fail(where + ": operation canceled", ErrorKind::Canceled);
      co_return Fail(where + ": i/o timeout", ErrorKind::Timeout);
    }
    if (auto [ec] = std::get<0>(outcome); ec) co_return Fail(where + ": " + tlsErrorText(ec, handle));
    co_return std::move(stream);
  }
  static tcp::socket& Lowest(Stream& s) { return s.next_layer(); }
};

// What one try on a connection gave: the response, or an error and whether
// the query may go once more on a new connection (the one it was on ended
// after it was established, so the server may never have seen the query).
struct Attempt {
  Result<std::vector<uint8_t>> result;
  bool retry = false;
};

// One query waiting on a connection. It lives in the frame of the query's
// coroutine; the connection only points at it while it is registered, and
// the coroutine unregisters it on every way out.
struct Pending {
  explicit Pending(const Strand& strand) : wake(strand) {}
  PreparedQuery* query = nullptr;
  // Expires at the query's deadline; cancelled to hand over an outcome.
  asio::steady_timer wake;
  std::optional<Result<std::vector<uint8_t>>> outcome;
  std::optional<Error> lost;  // the connection ended first
  bool lostAfterOpen = false;
  bool written = false;
  Clock::time_point sentAt{};
};

// One kept-alive connection with pipelined queries. Everything runs on its
// strand: the query coroutines (spawned there by the resolver), the reader
// and the writer. `dead_` alone is read from other threads.
template <class Link>
class Connection : public std::enable_shared_from_this<Connection<Link>> {
 public:
  Connection(Strand strand, std::shared_ptr<const Link> link, Clock::duration connectLimit)
      : strand_(std::move(strand)),
        link_(std::move(link)),
        connectLimit_(connectLimit),
        writeSignal_(strand_) {}

  const Strand& GetStrand() const { return strand_; }
  bool Dead() const { return dead_.load(std::memory_order_acquire); }

  asio::awaitable<Attempt> Exchange(PreparedQuery& q, Clock::time_point deadline) {
    if (state_ == State::Dead) co_return Attempt{Fail("connection closed"), true};
    if (pending_.size() >= kMaxInFlight) co_return Attempt{Fail("too many queries in flight")};

    Pending p(strand_);
    p.query = &q;
    p.wake.expires_at(deadline);
    uint16_t id;
    do id = RandomQueryID();
    while (pending_.contains(id));
    q.SetWireID(id);
    pending_.emplace(id, &p);
    queue_.push_back(&p);
    if (state_ == State::Fresh) {
      state_ = State::Connecting;
      net::Spawn(strand_, "dns upstream connect", connect(this->shared_from_this()), log::Logger());
    } else if (state_ == State::Open) {
      writeSignal_.cancel();
    }

    boost::system::error_code ec = asio::error::operation_aborted;
    if (!p.outcome && !p.lost) std::tie(ec) = co_await p.wake.async_wait(use_nothrow);
    forget(p);
    if (p.outcome) co_return Attempt{std::move(*p.outcome)};
    if (p.lost) co_return Attempt{std::unexpected(std::move(*p.lost)), p.lostAfterOpen};
    if (ec) co_return Attempt{Fail("operation canceled", ErrorKind::Canceled)};
    // A connection that has read nothing since this query went out is
    // presumed gone silently (a dropped path): the next query gets a new one.
    if (p.written && lastRead_ < p.sentAt) die(Error("no response from the server within the time limit"));
    co_return Attempt{Fail("i/o timeout", ErrorKind::Timeout)};
  }

 private:
  enum class State { Fresh, Connecting, Open, Dead };
  // The connection's own coroutines hold it alive through this argument,
  // which the coroutine frame keeps.
  using Self = std::shared_ptr<Connection>;

  void forget(Pending& p) {
    if (auto it = pending_.find(p.query->WireID()); it != pending_.end() && it->second == &p)
      pending_.erase(it);
    std::erase(queue_, &p);
  }

  asio::awaitable<void> connect(Self self) {
    auto stream = co_await link_->Open(strand_, connectLimit_);
    if (state_ == State::Dead) co_return;
    if (!stream) {
      die(std::move(stream.error()));
      co_return;
    }
    stream_.emplace(std::move(*stream));
    state_ = State::Open;
    lastRead_ = Clock::now();
    net::Spawn(strand_, "dns upstream read", readLoop(self), log::Logger());
    net::Spawn(strand_, "dns upstream write", writeLoop(self), log::Logger());
  }

  // Sends whatever queries are queued, all in one write, until the
  // connection ends or stays without queries for the idle time.
  asio::awaitable<void> writeLoop(Self /*keptAlive*/) {
    while (state_ == State::Open) {
      if (queue_.empty()) {
        if (pending_.empty())
          writeSignal_.expires_after(kStreamIdleTimeout);
        else
          writeSignal_.expires_at(Clock::time_point::max());
        auto [ec] = co_await writeSignal_.async_wait(use_nothrow);
        if (!ec && state_ == State::Open && pending_.empty() && queue_.empty()) die(Error("idle"));
        continue;
      }
      out_.clear();
      const auto now = Clock::now();
      for (Pending* p : queue_) {
        auto frame = p->query->Framed();
        out_.insert(out_.end(), frame.begin(), frame.end());
        p->written = true;
        p->sentAt = now;
      }
      queue_.clear();
      auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(out_), use_nothrow);
      if (ec) die(Error("write: " + net::ErrorText(ec)));
    }
  }

  // Reads length-prefixed responses and hands each to the query that waits
  // for its ID; answers nobody waits for any more (timed out) are dropped.
  // One read takes whatever has arrived, so a burst of pipelined answers
  // costs one system call, not two per answer.
  asio::awaitable<void> readLoop(Self /*keptAlive*/) {
    in_.resize(kReadBuffer);
    size_t begin = 0, end = 0;
    while (state_ == State::Open) {
      while (end - begin >= 2) {
        const size_t length = wire::detail::Get16(in_.data() + begin);
        if (end - begin < 2 + length) break;
        const uint8_t* body = in_.data() + begin + 2;
        if (length >= wire::kHeaderSize) deliver(std::vector<uint8_t>(body, body + length));
        begin += 2 + length;
      }
      // A partial frame moves to the front, where a whole one always fits.
      if (begin == end) {
        begin = end = 0;
      } else if (begin > 0) {
        std::memmove(in_.data(), in_.data() + begin, end - begin);
        end -= begin;
        begin = 0;
      }
      auto [ec, n] =
          co_await stream_->async_read_some(asio::buffer(in_.data() + end, in_.size() - end), use_nothrow);
      if (ec) {
        die(readError(ec));
        co_return;
      }
      end += n;
      lastRead_ = Clock::now();
    }
  }

  void deliver(std::vector<uint8_t> body) {
    auto it = pending_.find(wire::detail::Get16(body.data()));
    if (it == pending_.end()) return;
    Pending* p = it->second;
    pending_.erase(it);
    // Over a connection nobody can inject an answer, so the one the server
    // gave for this ID is final: a wrong one fails the query at once.
    auto msg = wire::Message::Parse(body, {.allowTrailingBytes = true});
    if (!msg) {
      p->outcome = Wrap("malformed response", std::move(msg.error()));
    } else if (auto st = p->query->Matches(*msg); !st) {
      p->outcome = std::unexpected(std::move(st.error()));
    } else {
      p->outcome = std::move(body);
    }
    p->wake.cancel();
  }

  static Error readError(const boost::system::error_code& ec) {
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
      return Error("connection closed by the server");
    return Error("read: " + net::ErrorText(ec));
  }

  // Ends the connection once: every query still on it learns why.
  void die(Error why) {
    if (state_ == State::Dead) return;
    const bool wasOpen = state_ == State::Open;
    state_ = State::Dead;
    dead_.store(true, std::memory_order_release);
    for (auto& [id, p] : pending_) {
      p->lost = why;
      p->lostAfterOpen = wasOpen;
      p->wake.cancel();
    }
    pending_.clear();
    queue_.clear();
    if (stream_) {
      boost::system::error_code ignored;
      Link::Lowest(*stream_).close(ignored);
    }
    writeSignal_.cancel();
  }

  Strand strand_;
  std::shared_ptr<const Link> link_;
  Clock::duration connectLimit_;
  State state_ = State::Fresh;
  std::atomic<bool> dead_{false};
  std::optional<typename Link::Stream> stream_;
  boost::unordered_flat_map<uint16_t, Pending*> pending_;  // by wire ID
  std::vector<Pending*> queue_;                            // registered, not yet written
  asio::steady_timer writeSignal_;                         // wakes the writer
  std::vector<uint8_t> out_;                               // the writer's batch, reused
  std::vector<uint8_t> in_;                                // the reader's buffer
  Clock::time_point lastRead_{};
};

template <class Link>
class StreamResolver final : public Resolver {
 public:
  StreamResolver(std::shared_ptr<const Link> link, std::string name, uint16_t ednsPayload,
                 Clock::duration timeout)
      : link_(std::move(link)), name_(std::move(name)), ednsPayload_(ednsPayload), timeout_(timeout) {}

  asio::awaitable<Result<std::vector<uint8_t>>> Resolve(std::span<const uint8_t> query) override {
    PreparedQuery q;
    if (auto st = q.Prepare(query, ednsPayload_); !st) co_return Wrap(name_, std::move(st.error()));
    const auto deadline = Clock::now() + timeout_;
    auto ex = co_await asio::this_coro::executor;
    for (int attempt = 0;; ++attempt) {
      auto conn = connection(ex);
      Attempt a =
          co_await asio::co_spawn(conn->GetStrand(), conn->Exchange(q, deadline), asio::use_awaitable);
      if (a.result) {
        PutMessageID(*a.result, q.CallerID());
        co_return std::move(a.result);
      }
      if (a.retry && attempt == 0 && Clock::now() < deadline) continue;
      Error why = std::move(a.result.error());
      if (a.retry) why = Error::Wrap("connection closed before the response arrived", std::move(why));
      co_return Wrap(name_, std::move(why));
    }
  }

  std::string String() const override { return name_; }

 private:
  std::shared_ptr<Connection<Link>> connection(const asio::any_io_executor& ex) {
    std::lock_guard lock(mu_);
    auto conn = current_.lock();
    if (!conn || conn->Dead()) {
      conn = std::make_shared<Connection<Link>>(asio::make_strand(ex), link_, timeout_);
      current_ = conn;
    }
    return conn;
  }

  std::shared_ptr<const Link> link_;
  std::string name_;
  uint16_t ednsPayload_;
  Clock::duration timeout_;
  std::mutex mu_;
  // Not owned: a connection lives as long as its own coroutines (and the
  // queries on it) do, so it ends with the event loop that runs it, and the
  // resolver may outlive that loop.
  std::weak_ptr<Connection<Link>> current_;
};

Clock::duration timeoutOf(const UpstreamOptions& options) {
  if (options.timeout.count() > 0) return std::chrono::duration_cast<Clock::duration>(options.timeout);
  return std::chrono::duration_cast<Clock::duration>(kDefaultStreamTimeout);
}

bool validPort(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size() && value <= 65535;
}

Result<net::HostPort> splitEndpoint(const std::string& endpoint, std::string_view what) {
  std::string splitError;
  auto hp = net::SplitHostPort(endpoint, &splitError);
  if (!hp) return Failf("{} upstream: {}", what, splitError);
  if (!validPort(hp->port)) return Failf("{} upstream: address {}: invalid port", what, endpoint);
  if (hp->host.empty()) return Failf("{} upstream: address {}: missing host", what, endpoint);
  return std::move(*hp);
}

}  // namespace

Result<std::shared_ptr<Resolver>> NewTCPResolver(const UpstreamOptions& options) {
  if (auto hp = splitEndpoint(options.endpoint, "tcp"); !hp) return std::unexpected(std::move(hp.error()));
  auto link = std::make_shared<TCPLink>();
  link->target = DialTarget{options.dialer, options.endpoint, options.sourceAddr};
  return std::make_shared<StreamResolver<TCPLink>>(std::move(link), "tcp://" + options.endpoint,
                                                   options.ednsPayload, timeoutOf(options));
}

Result<std::shared_ptr<Resolver>> NewTLSResolver(const UpstreamOptions& options) {
  auto hp = splitEndpoint(options.endpoint, "tls");
  if (!hp) return std::unexpected(std::move(hp.error()));
  auto link = std::make_shared<TLSLink>();
  const std::string address =
      options.bootstrap ? net::JoinHostPort(options.bootstrap->String(), hp->port) : options.endpoint;
  link->target = DialTarget{options.dialer, address, options.sourceAddr};
  link->serverName = options.tlsServerName.empty() ? hp->host : options.tlsServerName;
  link->serverNameIsIP = net::IP::Parse(link->serverName).has_value();
  try {
    link->context = std::make_unique<ssl::context>(ssl::context::tls_client);
    SSL_CTX* ctx = link->context->native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
      return Fail("tls upstream: cannot require TLS 1.2");
    link->context->set_default_verify_paths();
    link->context->set_verify_mode(options.skipVerify ? ssl::verify_none : ssl::verify_peer);
  } catch (const boost::system::system_error& e) {
    return Failf("tls upstream: {}", e.what());
  }
  return std::make_shared<StreamResolver<TLSLink>>(std::move(link), "tls://" + options.endpoint,
                                                   options.ednsPayload, timeoutOf(options));
}

}  // namespace veilgate::dns
