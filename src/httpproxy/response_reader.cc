/*
 * Copies the status, the reason and the body bytes, chunked or not, out of Beast's callbacks,
 * advancing the caller's buffer so that pieces join up.
 */
#include "httpproxy/response_reader.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cstring>

namespace veilgate::httpproxy {

void ResponseReader::on_response_impl(int code, boost::beast::string_view reason, int,
                                      boost::beast::error_code&) {
  status_ = static_cast<unsigned>(code);
  // Copied because the view points into the parser's input.
  reason_.assign(reason);
}

size_t ResponseReader::take(boost::beast::string_view body, boost::beast::error_code& ec) {
  if (data_ == nullptr) {
    ec = boost::beast::http::error::need_buffer;
    return 0;
  }
  const size_t n = std::min(room_, body.size());
  std::memcpy(data_, body.data(), n);
  data_ += n;
  room_ -= n;
  // With room for 10 of 16 bytes, 10 are used and 6 left for later; an exact fit is no error.
  if (n < body.size()) ec = boost::beast::http::error::need_buffer;
  return n;
}

}  // namespace veilgate::httpproxy
