/*
 * Runs raw HTTP/1.x responses through ResponseParser and compares the outcome with a table of
 * expected results. The helper parse drives one parser over one input by the steps it needs: lend
 * a body buffer, call Put, drop the used bytes, collect the body, and repeat until nothing is
 * used. The outcome goes into a Parsed, the same type that ok and failed fill with expectations,
 * so expectParsed can compare the two member by member. The table test feeds each input twice,
 * whole and byte by byte, against one expectation: the result must not depend on where reads split
 * the data. A second test guards the cost of a very long line that arrives in small pieces.
 */
#include "httpproxy/response_parser.h"

#include <gtest/gtest.h>

#include <boost/beast/http/error.hpp>
#include <optional>
#include <string>
#include <vector>

namespace veilgate::httpproxy {
namespace {

using HTTPError = boost::beast::http::error;

// What the parser made of a whole input.
struct Parsed {
  boost::system::error_code ec;
  unsigned status = 0;
  std::string reason;
  // The order and spelling are those of the fields object, not of the input: `ETAG:"e"` sent after
  // `vary: a` is expected as `Etag: "e"` ahead of it. Set-Cookie, Content-Length and unknown names
  // are expected to be missing, and so is a Server line that arrives in the trailers.
  std::string kept;  // the kept fields as header lines
  std::string body;
  bool done = false;
  bool keepAlive = false;
  // True when only the connection's close can mark the end of the body: no length was given, or
  // chunked is not the last transfer coding. The table pairs it with keepAlive false.
  bool needEof = false;
  // The announced Content-Length, which is not always the body's size: a HEAD or 304 response with
  // a length of 10 is expected to report 10 with an empty body. Empty for chunked responses.
  std::optional<uint64_t> length;
  // For a 1xx response followed by `HTTP/1.1 200 OK\r\n` this is 17, because the 1xx counts as a
  // complete response of its own and the parser stops behind it.
  size_t left = 0;  // input bytes not used: the next response's
};

// Feeds `input` as the relay does: pieces of `step` bytes appended to a
// buffer that keeps what the parser left unused, the body taken through a
// buffer of `room` bytes; `eof` ends the input with the connection's close.
Parsed parse(std::string_view input, bool head, size_t limit, bool eof, size_t step, size_t room) {
  ResponseFields fields;
  // A leftover value, as in a fields object that served an earlier response. No expectation
  // contains it, so a successful case fails if the parser lets old fields through.
  fields.AddAt(9, "from a response before");
  ResponseParser p(fields, head, limit);
  Parsed out;
  std::string pending;
  std::vector<uint8_t> buf(room);
  // `at == 0` lets an empty input make one pass too, so that Put also sees zero bytes before
  // PutEof is called.
  for (size_t at = 0; at < input.size() || at == 0; at += step) {
    pending.append(input.substr(at, step));
    // One Put need not use all that is pending, for instance when the body buffer is full, so it
    // is called until it uses nothing. What then remains is either an unfinished element that
    // needs more input or the start of the next response, and it stays in `pending` for the next
    // piece.
    for (;;) {
      // Lent anew on each pass, since the bytes of the pass before have already been copied to
      // out.body.
      p.SetBodyBuffer(buf.data(), room);
      const size_t used = p.Put(pending.data(), pending.size(), out.ec);
      pending.erase(0, used);
      // Room() is the space still free, so the difference is what this pass wrote: with a room of
      // 3 and 2 left, one byte is appended.
      out.body.append(reinterpret_cast<const char*>(buf.data()), room - p.Room());
      // Leaves the remaining members at their defaults, which is enough because expectParsed
      // compares only the error when one is expected. PutEof is not reached either, so an earlier
      // parse error is not replaced by one about the close.
      if (out.ec) return out;
      if (used == 0) break;
    }
    if (input.empty()) break;
  }
  if (eof) out.ec = p.PutEof();
  out.status = p.Status();
  out.reason = std::string(p.Reason());
  p.Fields().AppendTo(out.kept, /*decoded=*/false);
  out.done = p.IsDone();
  // These answers depend on the complete header; when the input ends before that, the defaults
  // stay.
  if (p.IsHeaderDone()) {
    out.keepAlive = p.KeepAlive();
    out.needEof = p.NeedEof();
    out.length = p.ContentLength();
  }
  out.left = pending.size();
  return out;
}

struct Case {
  const char* name;
  // Built from a string literal, so a NUL byte in a new case would end the input there. A hex
  // escape also swallows any hex digits behind it: `\x01q` is two bytes, but `\x01a` would be one
  // escape.
  std::string input;
  Parsed want;
  // Rows that set the trailing members give them in the order eof, head, limit, so `true, false,
  // 39` means closed at the end, not a HEAD response, and a limit of 39.
  bool eof = false;
  // Tells the parser that the response answers a HEAD request, so it is done after the header even
  // when a length is announced.
  bool head = false;
  // Bounds the header including the blank line. The boundary cases have 17 bytes of status line,
  // 20 of Server line and 2 of blank line: 39 passes and 38 fails. The limit also holds for a line
  // whose end has not come yet.
  size_t limit = 10 << 20;
};

// The expectation for a complete response: `ec` stays unset and `done` is true. The two flags
// stand side by side, so `false, true` reads as no keep-alive and a body that runs to the close.
Parsed ok(unsigned status, std::string reason, std::string kept, std::string body, bool keepAlive,
          bool needEof = false, std::optional<uint64_t> length = std::nullopt, size_t left = 0) {
  Parsed p;
  p.status = status;
  p.reason = std::move(reason);
  p.kept = std::move(kept);
  p.body = std::move(body);
  p.done = true;
  p.keepAlive = keepAlive;
  p.needEof = needEof;
  p.length = length;
  p.left = left;
  return p;
}

// Takes the HTTPError values directly, as Beast makes them convertible to error_code. No other
// member matters here, because expectParsed stops after comparing the error.
Parsed failed(boost::system::error_code ec) {
  Parsed p;
  p.ec = ec;
  return p;
}

// Built on first use and then shared. The two overflow cases sit just past the 64-bit range:
// 18446744073709551616 in decimal and 1 with sixteen zeros in hex are both 2^64.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      // Status lines.
      {"length body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       ok(200, "OK", "", "hello", true, false, 5)},
      {"empty reason", "HTTP/1.1 204 \r\n\r\n", ok(204, "", "", "", true)},
      {"reason with tab and high bytes", "HTTP/1.1 404 Not\tFound \xe9 \r\nContent-Length: 0\r\n\r\n",
       ok(404, "Not\tFound \xe9 ", "", "", true, false, 0)},
      {"no space after the code", "HTTP/1.1 200\r\n\r\n", failed(HTTPError::bad_status)},
      {"two-digit code", "HTTP/1.1 20 OK\r\n\r\n", failed(HTTPError::bad_status)},
      {"letter in the code", "HTTP/1.1 2x0 OK\r\n\r\n", failed(HTTPError::bad_status)},
      {"HTTP/2.0", "HTTP/2.0 200 OK\r\n\r\n", failed(HTTPError::bad_version)},
      {"not HTTP", "ICY 200 OK\r\n\r\n", failed(HTTPError::bad_version)},
      {"leading blank line", "\r\nHTTP/1.1 200 OK\r\n\r\n", failed(HTTPError::bad_version)},
      {"control byte in the reason", "HTTP/1.1 200 O\x01K\r\n\r\n", failed(HTTPError::bad_reason)},
      {"bare LF ends no status line", "HTTP/1.1 200 OK\nContent-Length: 0\n\n",
       failed(HTTPError::bad_reason)},
      {"CR inside the status line", "HTTP/1.1 200 O\rK\r\n\r\n", failed(HTTPError::bad_line_ending)},

      // Header lines: the kept fields in their order, whitespace trimmed,
      // names in any case, every value of a repeated one.
      {"kept fields",
       "HTTP/1.1 200 OK\r\nvary: a\r\nSet-Cookie: s=1\r\nETAG:\"e\"\r\nServer:  origin/1 \t\r\n"
       "Location:\r\nX-Long-Unknown-Header-Name: x\r\nVARY: b\r\nContent-Encoding: gzip\r\n"
       "Content-Type: text/html\r\nContent-Length: 0\r\n\r\n",
       ok(200, "OK",
          "Content-Encoding: gzip\r\nContent-Type: text/html\r\nEtag: \"e\"\r\nLocation: \r\n"
          "Server: origin/1\r\nVary: a\r\nVary: b\r\n",
          "", true, false, 0)},
      {"space before the colon", "HTTP/1.1 200 OK\r\nServer : x\r\n\r\n", failed(HTTPError::bad_field)},
      {"no colon", "HTTP/1.1 200 OK\r\nServer\r\n\r\n", failed(HTTPError::bad_field)},
      {"empty name", "HTTP/1.1 200 OK\r\n: x\r\n\r\n", failed(HTTPError::bad_field)},
      {"folded line", "HTTP/1.1 200 OK\r\nServer: a\r\n b\r\n\r\n", failed(HTTPError::bad_field)},
      {"control byte in a value", "HTTP/1.1 200 OK\r\nServer: a\x7f\r\n\r\n", failed(HTTPError::bad_value)},
      {"tab in a long value",
       "HTTP/1.1 200 OK\r\nServer: abcdefgh\tijklmnopqrstuvwxyz\r\nContent-Length: 0\r\n\r\n",
       ok(200, "OK", "Server: abcdefgh\tijklmnopqrstuvwxyz\r\n", "", true, false, 0)},
      {"control byte far into a value", "HTTP/1.1 200 OK\r\nServer: abcdefghijklmnop\x01q\r\n\r\n",
       failed(HTTPError::bad_value)},
      {"tab then a control byte in the last word",
       "HTTP/1.1 200 OK\r\nServer: ab\tcdefghijklmno\x01pq\r\n\r\n", failed(HTTPError::bad_value)},
      {"short value after a long name", "HTTP/1.1 200 OK\r\nX-A-Long-Name:\x01\r\n\r\n",
       failed(HTTPError::bad_value)},
      {"CR far into a value", "HTTP/1.1 200 OK\r\nServer: abcdefghijklmnop\rq\r\n\r\n",
       failed(HTTPError::bad_line_ending)},
      {"bare LF after a field", "HTTP/1.1 200 OK\r\nServer: a\n\r\n", failed(HTTPError::bad_value)},
      {"bare LF as the blank line", "HTTP/1.1 200 OK\r\nServer: a\r\n\n", failed(HTTPError::bad_field)},
      {"header at the limit", "HTTP/1.1 200 OK\r\nServer: 0123456789\r\n\r\n",
       ok(200, "OK", "Server: 0123456789\r\n", "", false, true), true, false, 39},
      {"header over the limit", "HTTP/1.1 200 OK\r\nServer: 0123456789\r\n\r\n",
       failed(HTTPError::header_limit), true, false, 38},
      {"endless line over the limit", "HTTP/1.1 200 OK\r\nServer: 0123456789012345678901234567890123456789",
       failed(HTTPError::header_limit), false, false, 40},

      // Framing.
      {"chunked with extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=\"v\"\r\nhello\r\nA \r\n0123456789\r\n"
       "000;last\r\nX-Trailer: t\r\nServer: late\r\n\r\n",
       ok(200, "OK", "", "hello0123456789", true)},
      {"chunked then the next response",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\nHTTP/1.1",
       ok(200, "OK", "", "abc", true, false, std::nullopt, 8)},
      {"length then the next response", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabHTTP",
       ok(200, "OK", "", "ab", true, false, 2, 4)},
      {"chunked not last: to the close",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n3\r\nabc",
       ok(200, "OK", "", "3\r\nabc", false, true), true},
      {"no length: to the close", "HTTP/1.0 200 OK\r\n\r\nabc", ok(200, "OK", "", "abc", false, true), true},
      {"repeated equal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\nContent-Length: 3\r\n\r\nabc",
       ok(200, "OK", "", "abc", true, false, 3)},
      {"differing lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabc",
       failed(HTTPError::multiple_content_length)},
      {"differing lengths in one line", "HTTP/1.1 200 OK\r\nContent-Length: 3, 4\r\n\r\nabc",
       failed(HTTPError::multiple_content_length)},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: +3\r\n\r\nabc",
       failed(HTTPError::bad_content_length)},
      {"empty length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", failed(HTTPError::bad_content_length)},
      {"empty list element in a length", "HTTP/1.1 200 OK\r\nContent-Length: 3,,3\r\n\r\nabc",
       failed(HTTPError::bad_content_length)},
      {"length over 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n",
       failed(HTTPError::bad_content_length)},
      {"length after chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       failed(HTTPError::bad_content_length)},
      {"chunked after a length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       failed(HTTPError::bad_transfer_encoding)},
      {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       failed(HTTPError::bad_chunk)},
      {"chunk size with a stray byte", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5x\r\nhello\r\n",
       failed(HTTPError::bad_chunk_extension)},
      {"chunk size over 64 bits",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
       failed(HTTPError::bad_chunk)},
      {"chunk data longer than its size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n",
       failed(HTTPError::bad_chunk)},
      {"bare LF after a chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\nab\r\n",
       failed(HTTPError::bad_chunk_extension)},

      // Keep-alive by version and Connection.
      {"1.0 without keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n",
       ok(200, "OK", "", "", false, false, 0)},
      {"1.0 with keep-alive", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n",
       ok(200, "OK", "", "", true, false, 0)},
      {"1.1 with close among tokens",
       "HTTP/1.1 200 OK\r\nConnection: upgrade, CLOSE\r\nContent-Length: 0\r\n\r\n",
       ok(200, "OK", "", "", false, false, 0)},
      {"close in Proxy-Connection", "HTTP/1.1 200 OK\r\nProxy-Connection: close\r\nContent-Length: 0\r\n\r\n",
       ok(200, "OK", "", "", false, false, 0)},
      {"malformed Connection", "HTTP/1.1 200 OK\r\nConnection: close @\r\n\r\n",
       failed(HTTPError::bad_value)},

      // Responses without a body.
      {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", ok(200, "OK", "", "", true, false, 10), false,
       true},
      {"304 with a length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n",
       ok(304, "Not Modified", "", "", true, false, 10)},
      {"1xx then the response", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n",
       ok(100, "Continue", "", "", true, false, std::nullopt, 17)},

      // The connection's end.
      {"close before any byte", "", failed(HTTPError::end_of_stream), true},
      {"close within the header", "HTTP/1.1 200 OK\r\nServ", failed(HTTPError::partial_message), true},
      {"close within a length body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel",
       failed(HTTPError::partial_message), true},
      {"close within a chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
       failed(HTTPError::partial_message), true},
      {"close within the trailers", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: y\r\n",
       failed(HTTPError::partial_message), true},
  };
  return all;
}

void expectParsed(const Parsed& got, const Parsed& want, const std::string& how) {
  EXPECT_EQ(got.ec, want.ec) << how << ": " << got.ec.message();
  // After an expected error the rest of `got` is only partly filled, so it is not compared. The
  // checks are non-fatal, so one bad case does not hide those after it.
  if (want.ec) return;
  EXPECT_EQ(got.status, want.status) << how;
  EXPECT_EQ(got.reason, want.reason) << how;
  EXPECT_EQ(got.kept, want.kept) << how;
  EXPECT_EQ(got.body, want.body) << how;
  EXPECT_EQ(got.done, want.done) << how;
  EXPECT_EQ(got.keepAlive, want.keepAlive) << how;
  EXPECT_EQ(got.needEof, want.needEof) << how;
  EXPECT_EQ(got.length, want.length) << how;
  EXPECT_EQ(got.left, want.left) << how;
}

// Every case whole, in one piece with room for the body, and byte by byte
// with a body buffer of three bytes.
TEST(ResponseParserTest, ParsesEveryCaseHoweverItIsSplit) {
  for (const Case& c : cases()) {
    // Keeps the step at 1 or more for the empty input, since parse advances by it.
    const size_t whole = std::max<size_t>(c.input.size(), 1);
    expectParsed(parse(c.input, c.head, c.limit, c.eof, whole, 1 << 16), c.want,
                 std::string(c.name) + ", whole");
    expectParsed(parse(c.input, c.head, c.limit, c.eof, 1, 3), c.want,
                 std::string(c.name) + ", byte by byte");
  }
}

// A long header line fed in small pieces is searched once, not again from
// its start with every piece (which would take minutes here).
TEST(ResponseParserTest, ALongLineInSmallPiecesIsNotRescanned) {
  // The value is 4 MiB, which makes 262144 pieces of 16 bytes. Searching from the line's start
  // each time would read about 2 MiB per piece on average, some 550 billion bytes in all.
  std::string input =
      "HTTP/1.1 200 OK\r\nServer: " + std::string(4 << 20, 'x') + "\r\nContent-Length: 0\r\n\r\n";
  // The 10 MiB limit leaves space for the 4 MiB line, so header_limit cannot end the run early.
  const Parsed got = parse(input, false, 10 << 20, false, 16, 1 << 16);
  EXPECT_FALSE(got.ec) << got.ec.message();
  EXPECT_TRUE(got.done);
  // The extra 10 bytes are `Server: ` (8) and the line ending (2); Content-Length is not among the
  // kept fields.
  EXPECT_EQ(got.kept.size(), (4u << 20) + 10);
}

}  // namespace
}  // namespace veilgate::httpproxy
