#include "httpproxy/relay.h"

#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "httpproxy/exchange.h"
#include "httpproxy/headers.h"
#include "net/dialer.h"

namespace veilgate::httpproxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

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
    co_await writeServerError(c, "431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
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
asio::awaitable<void> serve(const ListenerState& listener, ClientConn& c) {
  boost::system::error_code ec;
  const tcp::endpoint peer = c.socket.remote_endpoint(ec);
  if (ec) co_return;
  // A listener on every address sees IPv4 clients as IPv4-mapped IPv6
  // addresses; they are IPv4 clients to the access-control lists and logs.
  c.ip = net::FromAsioAddress(peer.address()).Unmap();
  c.remote = net::JoinHostPort(c.ip.String(), std::to_string(peer.port()));
  c.socket.set_option(tcp::no_delay(true), ec);

  for (bool first = true;; first = false) {
    if (!first) c.ReleaseIdle();
    if (!first && c.buffer.size() == 0) {
      // Between requests only the idle limit applies; the read limit starts
      // with the next request's first byte. The wait holds no buffer.
      c.SetDeadline(Clock::now() + kIdleTimeout);
      auto [iec] = co_await c.socket.async_wait(tcp::socket::wait_read, use_nothrow);
      if (iec) break;
    }
    // Room for a whole usual header in one read (a parser reads no more
    // than the buffer's free room).
    c.buffer.reserve(kBodyChunk);
    const auto start = Clock::now();
    c.SetDeadline(start + kReadTimeout);
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser.body_limit(boost::none);
    auto [rec, n] = co_await http::async_read_header(c.socket, c.buffer, parser, use_nothrow);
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
      if (!c.timedOut) co_await lingerClose(c);
      break;
    }
  }
}

asio::awaitable<void> session(std::shared_ptr<const ListenerState> listener, tcp::socket sock) {
  auto c = std::make_shared<ClientConn>(std::move(sock));
  c->StartWatchdog();
  co_await serve(*listener, *c);
  c->Finish();
}

// Errors of accept that say the system is short of something for a moment:
// the server waits and goes on, as HTTP servers do.
bool temporary(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec.value() == ENFILE;
}

asio::awaitable<void> acceptLoop(asio::io_context& io, std::shared_ptr<const ListenerState> listener,
                                 std::shared_ptr<tcp::acceptor> acceptor, std::string bindAddress,
                                 std::function<void(const Error&)> onServeEnd) {
  std::chrono::milliseconds backoff{0};
  asio::steady_timer pause(io);
  for (;;) {
    auto [ec, sock] = co_await acceptor->async_accept(asio::make_strand(io), use_nothrow);
    if (ec) {
      if (temporary(ec)) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
        pause.expires_after(backoff);
        co_await pause.async_wait(use_nothrow);
        continue;
      }
      if (onServeEnd) onServeEnd(Error(fmt::format("accept tcp {}: {}", bindAddress, net::ErrorText(ec))));
      co_return;
    }
    backoff = std::chrono::milliseconds(0);
    auto ex = sock.get_executor();
    asio::co_spawn(ex, session(listener, std::move(sock)), [listener](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        VG_ERROR(listener->log, "http connection ended by an exception", log::kv("what", x.what()));
      } catch (...) {
        VG_ERROR(listener->log, "http connection ended by an exception");
      }
    });
  }
}

// The addresses to try listening on: an IP literal; for an empty host every
// address (IPv6 and IPv4 on one socket, else IPv4 alone); a name is looked
// up once, at start-up, and its first IPv4 address (else its first) is used.
Result<std::vector<tcp::endpoint>> listenEndpoints(asio::io_context& io, const std::string& bindAddress) {
  std::string splitError;
  auto hp = net::SplitHostPort(bindAddress, &splitError);
  if (!hp) return Fail("listen tcp " + bindAddress + ": " + splitError);
  boost::system::error_code ec;
  tcp::resolver resolver(io);
  if (hp->host.empty()) {
    auto results = resolver.resolve("::", hp->port, tcp::resolver::passive | tcp::resolver::numeric_host, ec);
    if (ec || results.empty())
      return Fail(fmt::format("listen tcp {}: lookup port {}: {}", bindAddress, hp->port,
                              ec ? net::ErrorText(ec) : std::string("unknown port")));
    const uint16_t port = results.begin()->endpoint().port();
    return std::vector<tcp::endpoint>{tcp::endpoint(tcp::v6(), port), tcp::endpoint(tcp::v4(), port)};
  }
  auto results = resolver.resolve(hp->host, hp->port, tcp::resolver::passive, ec);
  if (ec || results.empty())
    return Fail(fmt::format("listen tcp {}: lookup {}: {}", bindAddress, hp->host,
                            ec ? net::ErrorText(ec) : std::string("no such host")));
  for (const auto& r : results)
    if (r.endpoint().address().is_v4()) return std::vector<tcp::endpoint>{r.endpoint()};
  return std::vector<tcp::endpoint>{results.begin()->endpoint()};
}

Result<std::shared_ptr<tcp::acceptor>> listen(asio::io_context& io, const std::string& bindAddress) {
  auto endpoints = listenEndpoints(io, bindAddress);
  if (!endpoints) return std::unexpected(std::move(endpoints.error()));
  const std::string where = "listen tcp " + bindAddress;
  auto acceptor = std::make_shared<tcp::acceptor>(io);
  boost::system::error_code ec;
  for (const tcp::endpoint& ep : *endpoints) {
    acceptor->open(ep.protocol(), ec);
    if (ec) continue;  // no IPv6 on this host: the IPv4 endpoint follows
    if (ep.address().is_v6() && ep.address().is_unspecified()) acceptor->set_option(asio::ip::v6_only(false), ec);
    acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor->bind(ep, ec);
    if (ec) return Fail(where + ": bind: " + net::ErrorText(ec));
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail(where + ": listen: " + net::ErrorText(ec));
    return acceptor;
  }
  return Fail(where + ": socket: " + net::ErrorText(ec));
}

}  // namespace

void ClientConn::StartWatchdog() {
  asio::co_spawn(socket.get_executor(), [self = shared_from_this()]() -> asio::awaitable<void> {
    // Sleeps until the deadline; a deadline moved later is found on waking,
    // one moved earlier cancels the wait (SetDeadline).
    while (!self->finished) {
      self->watchdog.expires_at(self->deadline);
      co_await self->watchdog.async_wait(use_nothrow);
      if (self->finished) break;
      if (Clock::now() < self->deadline) continue;
      self->timedOut = true;
      boost::system::error_code ignored;
      self->socket.close(ignored);
      if (self->upstream) self->upstream->close(ignored);
      break;
    }
  }, asio::detached);
}

void ClientConn::SetDeadline(Clock::time_point d) {
  const bool earlier = d < deadline;
  deadline = d;
  if (earlier) watchdog.cancel();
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
  // A response header of megabytes is not kept for the next one.
  if (responseHeader.capacity() > 4096) std::string().swap(responseHeader);
}

std::string ClientConn::FailureText(const boost::system::error_code& ec) const {
  if (timedOut) return "i/o timeout";
  return ErrorCodeText(ec);
}

Result<uint16_t> StartHTTPServer(asio::io_context& io, const conf::Config& config, std::string bindAddress,
                                 const log::Logger& logger, std::function<void(const Error&)> onServeEnd) {
  auto state = std::make_shared<ListenerState>(ListenerState{
      config, logger.With("service", "http").With("listener", bindAddress), ConnPool::Make(io.get_executor())});
  VG_INFO(state->log, "starting http server", log::kv("bind", bindAddress));
  auto acceptor = listen(io, bindAddress);
  if (!acceptor) return std::unexpected(std::move(acceptor.error()));
  boost::system::error_code ec;
  const uint16_t port = (*acceptor)->local_endpoint(ec).port();
  asio::co_spawn(io, acceptLoop(io, state, *acceptor, bindAddress, std::move(onServeEnd)), [](std::exception_ptr) {});
  return port;
}

void RunHTTP(asio::io_context& io, const conf::Config& config, std::string bindAddress, const log::Logger& logger) {
  const log::Logger fatalLog = logger.With("service", "http").With("listener", bindAddress);
  auto onEnd = [fatalLog](const Error& e) { VG_FATAL(fatalLog, "failed to start http server", log::err(e)); };
  auto started = StartHTTPServer(io, config, std::move(bindAddress), logger, onEnd);
  if (!started) onEnd(started.error());
}

}  // namespace veilgate::httpproxy
