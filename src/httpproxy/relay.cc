#include "httpproxy/relay.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "asio/use_nothrow.h"
#include "httpproxy/exchange.h"
#include "httpproxy/headers.h"
#include "httpproxy/read_header.h"
#include "net/dialer.h"
#include "net/listener.h"
#include "net/spawn.h"

namespace veilgate::httpproxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// After a reply that ends the connection, the client gets this long to
// read it before the socket closes; closing with its unread bytes still
// queued would reset the connection and could destroy the reply.
constexpr std::chrono::milliseconds kLingerTime{500};
constexpr size_t kLingerBytes = 256 * 1024;

// Errors of the server itself, answered before any handler runs, in the
// plain form HTTP servers use for them; the connection ends after them.
asio::awaitable<void> writeServerError(ClientConn& c, std::string_view status, std::string_view body) {
  const std::string text = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", status, body);
  c.SetDeadline(Clock::now() + kWriteTimeout);
  co_await asio::async_write(c.socket, asio::buffer(text), use_nothrow);
}

asio::awaitable<void> answerUnreadable(ClientConn& c, const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) {
    co_await writeServerError(c, "431 Request Header Fields Too Large",
                              "431 Request Header Fields Too Large");
  } else if (ec == http::error::bad_transfer_encoding) {
    co_await writeServerError(c, "501 Not Implemented", "Unsupported transfer encoding");
  } else {
    co_await writeServerError(c, "400 Bad Request", "400 Bad Request");
  }
}

// The destination named by the request: the authority of an absolute
// target ("GET http://shop.example/a HTTP/1.1") wins over the Host header.
Result<RequestLine> requestLine(const http::request<http::buffer_body>& req) {
  const std::string_view target = req.target();
  auto [first, last] = req.equal_range(http::field::host);
  const auto hosts = std::distance(first, last);
  if (hosts > 1) return Fail("too many Host headers");
  if (hosts == 0 && req.version() >= 11) return Fail("missing required Host header");
  RequestLine line;
  if (hosts == 1) line.host = first->value();
  if (!ValidHost(line.host)) return Fail("malformed Host header");

  if (target.starts_with('/') || target == "*") {
    line.target = target;
    return line;
  }
  const size_t scheme = target.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return Fail("invalid request target");
  std::string_view rest = target.substr(scheme + 3);
  const size_t end = std::min(rest.find('/'), rest.find('?'));
  std::string_view authority = rest.substr(0, std::min(end, rest.size()));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view pathAndQuery = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (!authority.empty()) {
    if (!ValidHost(authority)) return Fail("malformed Host header");
    line.host = authority;
  }
  line.target = pathAndQuery.starts_with('/') ? std::string(pathAndQuery) : "/" + std::string(pathAndQuery);
  return line;
}

asio::awaitable<void> lingerClose(ClientConn& c) {
  boost::system::error_code ec;
  c.socket.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    c.SetDeadline(Clock::now() + kLingerTime);
    size_t drained = 0;
    char sink[4096];
    while (drained < kLingerBytes) {
      auto [rec, n] = co_await c.socket.async_read_some(asio::buffer(sink), use_nothrow);
      if (rec) break;
      drained += n;
    }
  }
}

// One client connection: requests one after another until either side
// ends it or a limit passes.
asio::awaitable<void> serve(const ListenerState& listener, ClientConn& c, const tcp::endpoint& peer) {
  // A listener on every address sees IPv4 clients as IPv4-mapped IPv6
  // addresses; they are IPv4 clients to the access-control lists and logs.
  c.ip = net::FromAsioAddress(peer.address()).Unmap();
  c.port = peer.port();

  for (bool first = true;; first = false) {
    if (!first) c.ReleaseIdle();
    size_t arrived = 0;
    if (!first && c.buffer.size() == 0) {
      // Between requests only the idle limit applies; the read limit starts
      // with the next request's first byte. The wait holds no pooled buffer:
      // it reads into the connection's small first-bytes array. A read
      // rather than a readiness wait, because Asio re-arms the descriptor in
      // epoll (one more system call) for every wait, never for a read.
      c.SetDeadline(Clock::now() + kIdleTimeout);
      auto [iec, n] = co_await c.socket.async_read_some(asio::buffer(c.firstBytes), use_nothrow);
      if (iec) break;
      arrived = n;
    }
    // Room for a whole usual header in one read (a parser reads no more
    // than the buffer's free room).
    c.buffer.reserve(kBodyChunk);
    if (arrived > 0) {
      std::memcpy(c.buffer.prepare(arrived).data(), c.firstBytes.data(), arrived);
      c.buffer.commit(arrived);
    }
    const auto start = Clock::now();
    c.SetDeadline(start + kReadTimeout);
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser.body_limit(boost::none);
    const boost::system::error_code rec = co_await ReadHeader(c.socket, c.buffer, parser);
    if (rec) {
      // A client that went away or stalled gets nothing; a bad request an answer.
      if (!c.timedOut && rec != http::error::end_of_stream && rec != http::error::partial_message &&
          rec != asio::error::connection_reset && rec != asio::error::operation_aborted) {
        co_await answerUnreadable(c, rec);
        co_await lingerClose(c);
      }
      break;
    }
    const RequestTimes times{start + kReadTimeout, Clock::now() + kWriteTimeout};
    auto line = requestLine(parser.get());
    if (!line) {
      co_await writeServerError(c, "400 Bad Request", "400 Bad Request: " + line.error().Message());
      co_await lingerClose(c);
      break;
    }
    if (!co_await HandleRequest(listener, c, parser, *line, times)) {
      // A client that asked for the close and has sent nothing beyond its
      // request has nothing in flight that a close could turn into a reset:
      // it closes at once, as HAProxy and nginx do, without the lingering.
      const bool clientClosing = parser.is_done() && !parser.get().keep_alive() && c.buffer.size() == 0;
      if (!c.timedOut && !clientClosing) co_await lingerClose(c);
      break;
    }
  }
}

asio::awaitable<void> session(std::shared_ptr<const ListenerState> listener, tcp::socket sock,
                              tcp::endpoint peer) {
  auto c = std::make_shared<ClientConn>(std::move(sock));
  c->StartWatchdog();
  co_await serve(*listener, *c, peer);
  c->Finish();
  c->texts.Release();
  // The destination connection this client kept goes to the shared pool,
  // whose limits decide whether it stays.
  if (c->kept) listener->pool->Put(c->keptKey, std::move(*c->kept));
  c->kept.reset();
}

}  // namespace

// A plain completion handler rather than a task of its own: a connection
// is one coroutine, and the watchdog costs no frame or spawn. It sleeps
// until the deadline; a deadline moved later is found on waking, one moved
// earlier cancels the wait (SetDeadline) and is armed here.
void ClientConn::StartWatchdog() {
  armedAt = deadline;
  watchdog.expires_at(armedAt);
  watchdog.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->OnWatchdog(); });
}

void ClientConn::OnWatchdog() {
  if (finished) return;
  if (Clock::now() < deadline) return StartWatchdog();
  timedOut = true;
  boost::system::error_code ignored;
  socket.close(ignored);
  if (upstream) upstream->close(ignored);
}

void ClientConn::SetDeadline(Clock::time_point d) {
  deadline = d;
  // Only a deadline before the timer's own expiry needs the timer moved; a
  // later one is found when the timer wakes. A kept-alive connection's next
  // request usually starts its read limit after the previous response's
  // write limit, so its requests move no timer.
  if (d < armedAt) watchdog.cancel();
}

void ClientConn::Finish() {
  finished = true;
  watchdog.cancel();
  boost::system::error_code ignored;
  socket.close(ignored);
}

void ClientConn::ReleaseIdle() {
  scratch.Release();
  gzip.reset();
  upstreamBuffer.clear();
  upstreamBuffer.shrink_to_fit();
  // Pipelined bytes of the next request stay; only their size is kept.
  buffer.shrink_to_fit();
  texts.Release();
  // A Host value of unusual length is not kept for the next request's checks.
  if (dialFor.capacity() > 4096) {
    std::string().swap(dialFor);
    dialAddr.clear();
  }
  if (checkedHost.capacity() > 4096) std::string().swap(checkedHost);
}

namespace {

// Spare request texts per thread: about the requests one loop forwards at
// the same moment.
constexpr size_t kSpareTexts = 64;

std::vector<std::unique_ptr<RequestTexts>>& spareTexts() {
  thread_local std::vector<std::unique_ptr<RequestTexts>> spares;
  return spares;
}

}  // namespace

PooledTexts::~PooledTexts() = default;

RequestTexts& PooledTexts::Get() {
  if (!texts_) {
    auto& spares = spareTexts();
    if (spares.empty()) {
      texts_ = std::make_unique<RequestTexts>();
    } else {
      texts_ = std::move(spares.back());
      spares.pop_back();
    }
  }
  return *texts_;
}

void PooledTexts::Release() {
  if (!texts_) return;
  // A header of megabytes is not kept for the next request.
  if (texts_->requestHeader.capacity() > 4096) std::string().swap(texts_->requestHeader);
  if (texts_->responseHeader.capacity() > 4096) std::string().swap(texts_->responseHeader);
  texts_->responseFields.ReleaseLarge();
  auto& spares = spareTexts();
  if (spares.size() < kSpareTexts) spares.push_back(std::move(texts_));
  texts_.reset();
}

std::string ClientConn::FailureText(const boost::system::error_code& ec) const {
  if (timedOut) return "i/o timeout";
  return ErrorCodeText(ec);
}

Result<uint16_t> StartHTTPServer(const net::Loops& loops, const service::Service& service,
                                 std::string bindAddress, const log::Logger& logger) {
  auto state = std::make_shared<ListenerState>(
      ListenerState{service, logger.With("service", "http").With("listener", bindAddress),
                    ConnPool::Make(loops[0].get_executor())});
  VG_INFO(state->log, "starting http server", log::kv("bind", bindAddress));
  // No Nagle delay on any client connection: set on the listening socket,
  // every accepted connection inherits it without a system call of its own.
  auto acceptors = net::OpenTCP(loops, bindAddress, "tcp", {.tune = [](int fd) {
                                  const int on = 1;
                                  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                                }});
  if (!acceptors) return std::unexpected(std::move(acceptors.error()));
  boost::system::error_code ec;
  const uint16_t port = acceptors->front().acceptor.local_endpoint(ec).port();
  // A connection's task and its watchdog's handler run on its loop's one
  // thread, so they need no strand between them.
  net::StartAccepting(std::move(*acceptors), state->log, "http accept",
                      net::OnAcceptFrom([state](tcp::socket sock, const tcp::endpoint& peer) {
                        auto ex = sock.get_executor();
                        net::Spawn(ex, "http connection", session(state, std::move(sock), peer), state->log);
                      }),
                      nullptr, nullptr, net::AcceptOn::Loop);
  return port;
}

void RunHTTP(const net::Loops& loops, const service::Service& service, std::string bindAddress,
             const log::Logger& logger) {
  const log::Logger fatalLog = logger.With("service", "http").With("listener", bindAddress);
  auto started = StartHTTPServer(loops, service, std::move(bindAddress), logger);
  if (!started) VG_FATAL(fatalLog, "failed to start http server", log::err(started.error()));
}

}  // namespace veilgate::httpproxy
