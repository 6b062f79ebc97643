// The reading side of a destination's response. Beast's own parser keeps
// every header field of a response in a tree of separately allocated
// nodes, and the relay passes back only eleven of them: this parser keeps
// just those (ResponseFields, whose memory lasts from one response to the
// next) and hands the body to a buffer the caller provides, piece by piece.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "httpproxy/headers.h"

namespace veilgate::httpproxy {

class ResponseReader : public boost::beast::http::basic_parser<false> {
 public:
  // `fields` receives the kept header fields; it is cleared here.
  explicit ResponseReader(ResponseFields& fields) : fields_(fields) { fields_.Clear(); }

  unsigned Status() const { return status_; }
  // The reason phrase as the destination sent it.
  std::string_view Reason() const { return reason_; }
  const ResponseFields& Fields() const { return fields_; }

  // Where the next body bytes go and how much room is left there; like
  // Beast's buffer_body, the parser stops with need_buffer when it is full.
  void SetBodyBuffer(uint8_t* data, size_t size) {
    data_ = data;
    room_ = size;
  }
  size_t Room() const { return room_; }

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       boost::beast::error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view reason, int version,
                        boost::beast::error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view,
                     boost::beast::string_view value, boost::beast::error_code&) override {
    fields_.Add(name, value);
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
  size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override {
    return take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                            boost::beast::error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  size_t take(boost::beast::string_view body, boost::beast::error_code& ec);

  ResponseFields& fields_;
  unsigned status_ = 0;
  std::string reason_;
  uint8_t* data_ = nullptr;
  size_t room_ = 0;
};

}  // namespace veilgate::httpproxy
