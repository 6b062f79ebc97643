// Reading an HTTP header into a parser, for both directions of the relay:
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

// Reads from `socket` into `buffer` until `parser` has a whole header. A
// peer that closes before sending anything gives end_of_stream, one that
// closes within the header partial_message; a header larger than the
// parser's limit header_limit.
template <bool isRequest>
boost::asio::awaitable<boost::system::error_code> ReadHeader(
    boost::asio::ip::tcp::socket& socket, PooledFlatBuffer& buffer,
    boost::beast::http::basic_parser<isRequest>& parser) {
  namespace http = boost::beast::http;
  for (;;) {
    boost::system::error_code ec;
    if (HeaderFromBuffer(parser, buffer, ec)) co_return ec;
    if (ec) co_return ec;
    const size_t size = boost::beast::read_size(buffer, 65536);
    if (size == 0) co_return http::error::buffer_overflow;
    auto [rec, n] = co_await socket.async_read_some(buffer.prepare(size), use_nothrow);
    buffer.commit(n);
    if (rec == boost::asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      boost::system::error_code eofEc;
      parser.put_eof(eofEc);
      co_return eofEc;
    }
    if (rec) co_return rec;
  }
}

}  // namespace veilgate::httpproxy
