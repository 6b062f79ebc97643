// HTTP/1.1 on a DoH connection, for servers whose ALPN does not choose h2:
// keep-alive, one request at a time, the queries queued behind it in order.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/beast/http/write.hpp>

#include "asio/use_nothrow.h"
#include "dns/upstream_https_conn.h"

namespace veilgate::dns {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {
using Body = http::vector_body<uint8_t>;
}  // namespace

// Kept for the connection's life, so that the request's header fields and
// the read buffer are built once.
struct DoHH1State {
  http::request<Body> request;
  boost::beast::flat_buffer buffer;
};

void DoHH1StateDeleter::operator()(DoHH1State* s) const { delete s; }

asio::awaitable<void> DoHConn::serveH1() {
  h1_.reset(new DoHH1State);
  http::request<Body>& request = h1_->request;
  request.method(http::verb::post);
  request.target(target_->endpoint.target);
  request.version(11);
  request.set(http::field::host, target_->endpoint.authority);
  request.set(http::field::content_type, "application/dns-message");
  request.set(http::field::accept, "application/dns-message");
  request.keep_alive(true);

  while (state_ == State::Open) {
    if (waiting_.Empty()) {
      co_await wake_.async_wait(use_nothrow);
      continue;
    }
    Pending* p = waiting_.PopFront();
    active_.PushBack(p);
    request.body().assign(p->body.begin(), p->body.end());
    request.prepare_payload();

    auto [writeEc, written] = co_await http::async_write(*stream_, request, use_nothrow);
    if (state_ != State::Open) break;
    if (writeEc) {
      closeWith(DoHConnectionError("write", writeEc), true);
      break;
    }

    http::response_parser<Body> parser;
    parser.body_limit(kMaxDoHBodySize);
    auto [readEc, read] = co_await http::async_read(*stream_, h1_->buffer, parser, use_nothrow);
    // A query that timed out meanwhile has closed the connection.
    if (state_ != State::Open) break;
    if (readEc == http::error::body_limit) {
      finish(active_.PopFront(),
             DoHExchange{Failf("response body exceeds {} bytes", kMaxDoHBodySize), false});
      closeWith(Error("response body too large"), true);
      break;
    }
    if (readEc == http::error::end_of_stream || readEc == http::error::partial_message) {
      closeWith(Error("connection closed by server"), true);
      break;
    }
    if (readEc) {
      closeWith(DoHConnectionError("read", readEc), true);
      break;
    }
    http::response<Body> response = parser.release();
    finish(active_.PopFront(),
           DoHExchange{DoHReply{response.result_int(), std::move(response.body())}, false});
    if (!response.keep_alive()) {
      closeWith(Error("connection closed by server"), true);
      break;
    }
  }
}

}  // namespace veilgate::dns
