#include "metrics/prometheus.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "base/error.h"
#include "metrics/exposition.h"
#include "net/ip.h"

namespace veilgate::metrics {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kNamespace = "veilgate";
constexpr std::chrono::seconds kCopyInterval{1};
// The only time limit of the endpoint: reading a request's headers, counted
// from the moment the server starts waiting for the request.
constexpr std::chrono::seconds kHeaderReadLimit{5};
// Sizes, not times: a scrape request is a few hundred bytes.
constexpr uint32_t kMaxHeaderBytes = 1 << 20;
constexpr uint64_t kMaxBodyBytes = 1 << 20;

// Rethrown exceptions of a spawned coroutine end up in the log, not nowhere.
auto logEscaped(log::Logger logger, std::string_view what) {
  return [logger = std::move(logger), what](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      VG_ERROR(logger, fmt::format("{} ended: {}", what, x.what()));
    }
  };
}

// "Address already in use" -> "address already in use", as system errors read
// elsewhere in the log.
std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

awaitable<void> runBridge(std::string publicIPv4) {
  Bridge bridge(std::string(kNamespace), std::move(publicIPv4), DefaultPromRegistry());
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // A ticker: the copies stay on a one-second grid; a late copy does not
    // cause a burst of catch-up copies.
    next = std::max(next + kCopyInterval, std::chrono::steady_clock::now());
    ticker.expires_at(next);
    if (auto [ec] = co_await ticker.async_wait(use_nothrow); ec) co_return;
    bridge.Copy();
  }
}

// Opens, binds and listens on bindAddress. An empty host means every
// address, IPv6 and IPv4 alike where the host has IPv6.
awaitable<Result<tcp::acceptor>> listenOn(const std::string& bindAddress) {
  auto ex = co_await asio::this_coro::executor;
  std::string splitError;
  auto hostPort = net::SplitHostPort(bindAddress, &splitError);
  if (!hostPort) co_return Failf("listen tcp: {}", splitError);
  uint16_t port = 0;
  const std::string& portText = hostPort->port;
  auto [end, pec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || pec != std::errc() || end != portText.data() + portText.size())
    co_return Failf("listen tcp: address {}: invalid port", bindAddress);

  std::vector<tcp::endpoint> candidates;
  if (hostPort->host.empty()) {
    candidates = {tcp::endpoint(tcp::v6(), port), tcp::endpoint(tcp::v4(), port)};
  } else {
    boost::system::error_code aec;
    auto address = asio::ip::make_address(hostPort->host, aec);
    if (!aec) {
      candidates = {tcp::endpoint(address, port)};
    } else {
      tcp::resolver resolver(ex);
      auto [rec, results] = co_await resolver.async_resolve(hostPort->host, portText, use_nothrow);
      if (rec) co_return Failf("listen tcp: lookup {}: {}", hostPort->host, lowerFirst(rec.message()));
      for (const auto& r : results) candidates.push_back(r.endpoint());
      if (candidates.empty()) co_return Failf("listen tcp: lookup {}: no such host", hostPort->host);
    }
  }

  boost::system::error_code ec;
  const char* step = "socket";
  for (const tcp::endpoint& endpoint : candidates) {
    tcp::acceptor acceptor(ex);
    step = "socket";
    acceptor.open(endpoint.protocol(), ec);
    if (ec) continue;  // e.g. no IPv6 on this host: try the next
    if (endpoint.address().is_v6() && endpoint.address().is_unspecified())
      acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    step = "bind";
    acceptor.bind(endpoint, ec);
    // A taken or forbidden port is final; anything else (IPv6 switched off)
    // leaves the next candidate to try.
    if (ec == asio::error::address_in_use || ec == asio::error::access_denied) break;
    if (ec) continue;
    step = "listen";
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) break;
    co_return std::move(acceptor);
  }
  co_return Failf("listen tcp {}: {}: {}", bindAddress, step, lowerFirst(ec.message()));
}

template <class Body>
awaitable<boost::system::error_code> writeExposition(beast::tcp_stream& stream, unsigned version, bool keepAlive,
                                                     std::string body) {
  http::response<Body> res{http::status::ok, version};
  res.set(http::field::content_type, kExpositionContentType);
  res.keep_alive(keepAlive);
  if constexpr (std::is_same_v<Body, http::string_body>) {
    res.body() = std::move(body);
    res.prepare_payload();
  } else {
    res.content_length(body.size());  // HEAD: the length of what GET would send
  }
  auto [ec, n] = co_await http::async_write(stream, res, use_nothrow);
  co_return ec;
}

// One client connection: requests answered in turn while the client keeps
// the connection open.
awaitable<void> serveConnection(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);

    stream.expires_after(kHeaderReadLimit);
    if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_nothrow); ec) break;
    stream.expires_never();
    if (!parser.is_done()) {
      if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_nothrow); ec) break;
    }

    const auto& req = parser.get();
    const bool keepAlive = req.keep_alive();
    std::string body = DefaultPromRegistry().Render();
    boost::system::error_code ec =
        req.method() == http::verb::head
            ? co_await writeExposition<http::empty_body>(stream, req.version(), keepAlive, std::move(body))
            : co_await writeExposition<http::string_body>(stream, req.version(), keepAlive, std::move(body));
    if (ec || !keepAlive) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

awaitable<void> runEndpoint(std::string bindAddress, log::Logger logger) {
  VG_INFO(logger, "starting metrics server", log::kv("address", bindAddress));
  auto acceptor = co_await listenOn(bindAddress);
  if (!acceptor) {
    VG_ERROR(logger, acceptor.error().Message());
    co_return;
  }

  asio::steady_timer backoffTimer(acceptor->get_executor());
  std::chrono::milliseconds backoff{0};
  for (;;) {
    tcp::socket socket(asio::make_strand(acceptor->get_executor()));
    auto [ec] = co_await acceptor->async_accept(socket, use_nothrow);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a little and try again, longer
      // each time, instead of spinning.
      backoff = std::min(backoff == backoff.zero() ? std::chrono::milliseconds(5) : backoff * 2,
                         std::chrono::milliseconds(1000));
      VG_DEBUG(logger, fmt::format("metrics server accept failed: {}", ec.message()));
      backoffTimer.expires_after(backoff);
      co_await backoffTimer.async_wait(use_nothrow);
      continue;
    }
    backoff = backoff.zero();
    auto connectionExecutor = socket.get_executor();
    asio::co_spawn(connectionExecutor, serveConnection(std::move(socket)),
                   logEscaped(logger, "metrics connection"));
  }
}

}  // namespace

void StartPrometheus(asio::io_context& io, std::string bindAddress, std::string publicIPv4, log::Logger logger) {
  if (bindAddress.empty()) return;
  asio::co_spawn(io, runBridge(std::move(publicIPv4)), logEscaped(logger, "metrics bridge"));
  asio::co_spawn(io, runEndpoint(std::move(bindAddress), logger), logEscaped(logger, "metrics server"));
}

}  // namespace veilgate::metrics
