// HTTP/1.1 through Beast.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "asio/use_nothrow.h"
#include "doh/connection.h"

namespace veilgate::doh {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

HttpRequest toRequest(http::request<http::string_body>&& in, std::string remoteAddr) {
  HttpRequest req;
  req.method = std::string(in.method_string());
  req.target = std::string(in.target());
  // Copies the fields one by one, so repeated names and their order are kept.
  for (const auto& f : in) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.body = std::move(in.body());
  req.remoteAddr = std::move(remoteAddr);
  req.proto = in.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  return req;
}

http::response<http::string_body> toResponse(HttpResponse&& w, bool head, unsigned version) {
  http::response<http::string_body> res(static_cast<http::status>(w.status), version);
  bool hasDate = false;
  w.ForEach([&](std::string_view k, std::string_view v) {
    // Dropped because the length is set below from the actual body; copying it too could send two.
    if (EqualFold(k, "Content-Length")) return;
    if (EqualFold(k, "Date")) hasDate = true;
    // insert and not set, so a header that occurs twice is sent twice.
    res.insert(k, v);
  });
  if (!hasDate) res.set(http::field::date, HttpDate(std::chrono::system_clock::now()).View());
  // Must come before the body is moved away. A HEAD response thus announces the length its GET
  // would have, but carries no body.
  res.content_length(w.body.size());
  if (!head) res.body() = std::move(w.body);
  return res;
}

}  // namespace

template <class Stream>
asio::awaitable<void> ServeHTTP1(Stream& stream, const Handler& handler, std::string remoteAddr) {
  // Lives outside the loop because a read may take in the start of the next request, which the
  // next pass has to find here.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodySize);
    // Also limits how long a kept-alive connection may wait for its next request.
    ExpiresAfter(stream, kHeaderTimeout);
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, use_nothrow);
    if (hec) {
      // Only oversized headers get a reply; after other read errors, a closed connection among
      // them, the coroutine just ends.
      if (hec == http::error::header_limit) {
        http::response<http::string_body> res(http::status::request_header_fields_too_large, 11);
        res.set(http::field::connection, "close");
        res.content_length(0);
        co_await http::async_write(stream, res, use_nothrow);
      }
      co_return;
    }
    ExpiresNever(stream);
    bool tooLarge = false;
    if (!parser.is_done()) {
      auto [bec, bn] = co_await http::async_read(stream, buffer, parser, use_nothrow);
      // Not the end of the request: the handler still runs and sees bodyTooLarge.
      if (bec == http::error::body_limit)
        tooLarge = true;
      else if (bec)
        co_return;
    }
    // Read before release() moves the message out of the parser. After an oversized body the
    // connection must close, because the unread rest would be taken for the next request.
    const bool keepAlive = !tooLarge && parser.get().keep_alive();
    const bool head = parser.get().method() == http::verb::head;
    const unsigned version = parser.get().version();
    // remoteAddr is copied for each request, so an address replaced by X-Real-IP does not carry
    // over to the next one.
    HttpRequest req = toRequest(parser.release(), remoteAddr);
    req.bodyTooLarge = tooLarge;
    if (tooLarge) req.body.clear();

    HttpResponse w = co_await handler.Serve(req);
    auto res = toResponse(std::move(w), head, version);
    res.keep_alive(keepAlive);
    auto [wec, wn] = co_await http::async_write(stream, res, use_nothrow);
    if (wec || !keepAlive) co_return;
  }
}

// The template's body is visible only in this source, so each stream type used elsewhere needs its
// instantiation here, or linking fails.
template asio::awaitable<void> ServeHTTP1<PlainStream>(PlainStream&, const Handler&, std::string);
template asio::awaitable<void> ServeHTTP1<TLSSocket>(TLSSocket&, const Handler&, std::string);

}  // namespace veilgate::doh
