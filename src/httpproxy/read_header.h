// Reading an HTTP header into a parser, for both directions of the relay
// (Beast's parser for requests, ResponseParser for responses):
// the same steps as Beast's asynchronous header read (same read sizes, same
// errors), taken directly on the socket. Beast's composed read costs an
// executor-tracking layer per read and completes a header it finds whole in
// the buffer by a round through the loop; a request usually arrives whole.
// Internal to httpproxy.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "asio/use_nothrow.h"
#include "httpproxy/byte_pool.h"
#include "httpproxy/response_parser.h"

namespace veilgate::httpproxy {

// Feeds the bytes already in `buffer` to `parser` until its header is
// complete. True when it is; otherwise `ec` is the header's error, or
// clear when more bytes are needed.
template <bool isRequest>
bool HeaderFromBuffer(boost::beast::http::basic_parser<isRequest>& parser, PooledFlatBuffer& buffer,
                      boost::system::error_code& ec) {
  while (buffer.size() > 0 && !parser.is_header_done()) {
    const size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == boost::beast::http::error::need_more) {
      ec = {};
      return false;
    }
    if (ec || used == 0) return false;
  }
  return parser.is_header_done();
}

// The same for a destination's response: the parser takes every whole
// line in one call and leaves the rest of a line in `buffer`.
inline bool HeaderFromBuffer(ResponseParser& parser, PooledFlatBuffer& buffer,
                             boost::system::error_code& ec) {
  if (buffer.size() > 0 && !parser.IsHeaderDone()) {
    const auto data = buffer.data();
    buffer.consume(parser.Put(data.data(), data.size(), ec));
  }
  return !ec && parser.IsHeaderDone();
}

// What the end of the connection makes of a header being read.
template <bool isRequest>
boost::system::error_code HeaderEof(boost::beast::http::basic_parser<isRequest>& parser) {
  if (!parser.got_some()) return boost::beast::http::error::end_of_stream;
  boost::system::error_code ec;
  parser.put_eof(ec);
  return ec;
}
inline boost::system::error_code HeaderEof(ResponseParser& parser) { return parser.PutEof(); }

// Reads from `socket` into `buffer` until `parser` has a whole header. A
// peer that closes before sending anything gives end_of_stream, one that
// closes within the header partial_message; a header larger than the
// parser's limit header_limit.
template <class Parser>
boost::asio::awaitable<boost::system::error_code> ReadHeader(boost::asio::ip::tcp::socket& socket,
                                                             PooledFlatBuffer& buffer, Parser& parser) {
  for (;;) {
    boost::system::error_code ec;
    if (HeaderFromBuffer(parser, buffer, ec)) co_return ec;
    if (ec) co_return ec;
    const size_t size = boost::beast::read_size(buffer, 65536);
    if (size == 0) co_return boost::beast::http::error::buffer_overflow;
    auto [rec, n] = co_await socket.async_read_some(buffer.prepare(size), use_nothrow);
    buffer.commit(n);
    if (rec == boost::asio::error::eof) co_return HeaderEof(parser);
    if (rec) co_return rec;
  }
}

}  // namespace veilgate::httpproxy
