#include "metrics/prometheus.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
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
#include <charconv>
#include <chrono>
#include <exception>
#include <optional>

#include "base/error.h"
#include "metrics/exposition.h"
#include "net/ip.h"
#include "net/listener.h"
#include "net/spawn.h"

namespace veilgate::metrics {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;

constexpr std::string_view kNamespace = "veilgate";
constexpr std::chrono::seconds kCopyInterval{1};
// The only time limit of the endpoint: reading a request's headers, counted
// from the moment the server starts waiting for the request.
constexpr std::chrono::seconds kHeaderReadLimit{5};
// Sizes, not times: a scrape request is a few hundred bytes.
constexpr uint32_t kMaxHeaderBytes = 1 << 20;
constexpr uint64_t kMaxBodyBytes = 1 << 20;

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

template <class Body>
awaitable<boost::system::error_code> writeExposition(beast::tcp_stream& stream, unsigned version,
                                                     bool keepAlive, std::string body) {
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

}  // namespace

void StartPrometheus(const net::Loops& loops, std::string bindAddress, std::string publicIPv4,
                     log::Logger logger) {
  if (bindAddress.empty()) return;
  net::Spawn(loops[0], "metrics bridge", runBridge(std::move(publicIPv4)), logger);
  VG_INFO(logger, "starting metrics server", log::kv("address", bindAddress));
  // A scrape now and then: one socket on one loop is plenty.
  if (auto ok = net::ServeEndpoint(loops, bindAddress, logger, "metrics accept", "metrics connection",
                                   serveConnection);
      !ok)
    VG_ERROR(logger, ok.error().Message());
}

}  // namespace veilgate::metrics
