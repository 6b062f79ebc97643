// A destination's response, parsed by the relay's response parser and by
// Beast's, both fed the same bytes in two pieces and then the connection's
// close. Where both accept the response they must agree on the status, the
// kept fields, the body bytes, the keep-alive verdict, whether the body
// ended with the close, and how many bytes are left for a next response.
// Where only one accepts, it must be one of the intended differences:
//  - a folded header line (a line starting with whitespace) is refused by
//    the relay's parser and joined by Beast's;
//  - trailer lines and chunk extensions are not checked by the relay's
//    parser beyond their line ends, so a chunked
//    response that Beast refuses there (bad_field, bad_value,
//    bad_chunk_extension) may be accepted; framing fields in trailers are
//    dropped too, where Beast applies them (a second Transfer-Encoding or
//    a Content-Length there is refused, a Connection there changes its
//    keep-alive verdict: the verdicts compared are those at the header's
//    end, which is when the relay takes them); and an extension's quoted text
//    that never closes is the relay's parser's to end at the line end,
//    where Beast waits for the closing quote until the close; a bare LF
//    inside quoted extension text is refused by the relay's parser (no
//    line ends with a bare LF) and passed over by Beast.
// Input: two bytes of split point, one byte of flags (bit 0: the response
// answers a HEAD request), then the response.
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "httpproxy/headers.h"
#include "httpproxy/response_parser.h"

namespace {

namespace http = boost::beast::http;
using veilgate::httpproxy::ResponseFields;
using veilgate::httpproxy::ResponseParser;

constexpr size_t kLimit = 10 << 20;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Outcome {
  boost::system::error_code ec;
  bool accepted = false;
  unsigned status = 0;
  std::string kept;
  std::string body;
  bool keepAlive = false;
  bool needEof = false;
  size_t left = 0;
  // Beast only: the header was whole and the body chunked.
  bool chunked = false;
};

// Beast's parser, keeping the same fields as the relay (until the header's
// end: trailer fields would reach it too) and the whole body.
class BeastReader : public http::basic_parser<false> {
 public:
  ResponseFields fields;
  std::string body;
  unsigned status = 0;
  bool keepAlive = false;  // at the header's end

 private:
  bool headerDone_ = false;
  void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       boost::beast::error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view, int, boost::beast::error_code&) override {
    status = static_cast<unsigned>(code);
  }
  void on_field_impl(http::field name, boost::beast::string_view, boost::beast::string_view value,
                     boost::beast::error_code&) override {
    if (!headerDone_) fields.Add(name, value);
  }
  void on_header_impl(boost::beast::error_code&) override {
    headerDone_ = true;
    keepAlive = keep_alive();
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
  size_t on_body_impl(boost::beast::string_view b, boost::beast::error_code&) override {
    body.append(b.data(), b.size());
    return b.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view b, boost::beast::error_code&) override {
    body.append(b.data(), b.size());
    return b.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}
};

Outcome beast(std::string_view first, std::string_view second, bool head) {
  BeastReader p;
  p.header_limit(static_cast<std::uint32_t>(kLimit));
  p.body_limit(boost::none);
  if (head) p.skip(true);
  Outcome out;
  std::string pending;
  for (std::string_view piece : {first, second}) {
    pending.append(piece);
    while (!pending.empty() && !p.is_done()) {
      // Beast asserts that a chunked body's last-chunk line, once seen,
      // comes again with at least five bytes; a complete body's rest from
      // any chunk's start has that many, so waiting for them changes no
      // verdict.
      if (p.is_header_done() && p.chunked() && pending.size() < 5) break;
      const size_t used = p.put(boost::asio::buffer(pending), out.ec);
      pending.erase(0, used);
      if (out.ec == http::error::need_more) {
        out.ec = {};
        break;
      }
      if (out.ec) {
        out.chunked = p.is_header_done() && p.chunked();
        return out;
      }
      if (used == 0) break;
    }
  }
  if (!p.is_done()) {
    if (!p.got_some()) {
      out.ec = http::error::end_of_stream;
      return out;
    }
    p.put_eof(out.ec);
    if (out.ec) {
      out.chunked = p.is_header_done() && p.chunked();
      return out;
    }
  }
  out.accepted = p.is_done();
  out.status = p.status;
  p.fields.AppendTo(out.kept, false);
  out.body = std::move(p.body);
  out.keepAlive = p.keepAlive;
  out.needEof = p.need_eof();
  out.left = pending.size();
  return out;
}

Outcome ours(std::string_view first, std::string_view second, bool head) {
  ResponseFields fields;
  ResponseParser p(fields, head, kLimit);
  Outcome out;
  std::string pending;
  uint8_t room[7];
  for (std::string_view piece : {first, second}) {
    pending.append(piece);
    for (;;) {
      p.SetBodyBuffer(room, sizeof room);
      const size_t used = p.Put(pending.data(), pending.size(), out.ec);
      pending.erase(0, used);
      out.body.append(reinterpret_cast<const char*>(room), sizeof room - p.Room());
      if (out.ec) return out;
      if (used == 0) break;
    }
  }
  if (!p.IsDone()) {
    out.ec = p.PutEof();
    if (out.ec) return out;
  }
  out.accepted = p.IsDone();
  out.status = p.Status();
  p.Fields().AppendTo(out.kept, false);
  out.keepAlive = p.KeepAlive();
  out.needEof = p.NeedEof();
  out.left = pending.size();
  return out;
}

// A quote after the header: Beast reads a chunk extension's quoted text
// up to its closing quote, across line ends, and one that never closes
// leaves it waiting for more.
bool quoteInBody(std::string_view in) {
  const size_t end = in.find("\r\n\r\n");
  return end != std::string_view::npos && in.find('"', end) != std::string_view::npos;
}

// A header line that starts with whitespace, before the header's end.
bool foldedLine(std::string_view in) {
  const std::string_view header = in.substr(0, in.find("\r\n\r\n"));
  return header.find("\n ") != std::string_view::npos || header.find("\n\t") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t split = (static_cast<size_t>(data[0]) << 8 | data[1]);
  const bool head = (data[2] & 1) != 0;
  const std::string_view in(reinterpret_cast<const char*>(data + 3), size - 3);
  const std::string_view first = in.substr(0, std::min(split, in.size()));
  const std::string_view second = in.substr(first.size());

  const Outcome a = ours(first, second, head);
  const Outcome b = beast(first, second, head);
  if (a.accepted && b.accepted) {
    check(a.status == b.status);
    check(a.kept == b.kept);
    check(a.body == b.body);
    check(a.keepAlive == b.keepAlive);
    check(a.needEof == b.needEof);
    check(a.left == b.left);
  } else if (a.accepted) {
    check(b.chunked &&
          (b.ec == http::error::bad_field || b.ec == http::error::bad_value ||
           b.ec == http::error::bad_chunk_extension || b.ec == http::error::bad_transfer_encoding ||
           b.ec == http::error::bad_content_length || b.ec == http::error::multiple_content_length ||
           (b.ec == http::error::partial_message && quoteInBody(in))));
  } else if (b.accepted) {
    // The folded line is refused, or its first part already was (an empty
    // Content-Length, say, that the continuation would have filled).
    check(foldedLine(in) || (a.ec == http::error::bad_chunk_extension && quoteInBody(in)));
  }
  return 0;
}
