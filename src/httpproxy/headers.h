// What crosses the relay in each direction: the request headers passed to
// the destination, the response headers passed back to the client, and the
// status line and Date header that the relay writes itself. Pure functions
// over Beast header fields, no I/O.
#pragma once

#include <array>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"

namespace veilgate::httpproxy {

// Passed to the destination, every value of each, in this order. Nothing
// else goes: no Authorization, Content-Type, Origin, Range, X- header, and
// no forwarding header of the relay's own.
inline constexpr std::array<std::string_view, 7> kRequestHeaders{
    "Accept", "Accept-Encoding", "Accept-Language", "Cache-Control", "Cookie", "Referer", "User-Agent"};

// Passed back to the client, every value of each, in this order. Nothing
// else: no Set-Cookie, and no Content-Length (the relay frames the body).
inline constexpr std::array<std::string_view, 11> kResponseHeaders{
    "Content-Encoding", "Content-Language", "Content-Type", "Cache-Control", "Date", "Etag",
    "Expires",          "Last-Modified",    "Location",     "Server",        "Vary"};

// The first value of a header, empty when it is absent.
std::string_view FirstValue(const boost::beast::http::fields& f, std::string_view name);

// True when the relay asks the destination for gzip on its own: the client
// named no encoding it accepts and the method is not HEAD.
bool WantsGzip(const boost::beast::http::fields& client, std::string_view method);

// Appends one header line, "Name: value" and CRLF.
void AppendField(std::string& out, std::string_view name, std::string_view value);

// Appends the request headers above from the client's request, as header
// lines. With `askGzip` the client's (empty) Accept-Encoding is replaced by
// "gzip".
void AppendRequestHeaders(const boost::beast::http::fields& from, std::string& out, bool askGzip);

// The response headers above as a destination's response header brings
// them, kept while it is parsed (every other field is dropped unread): the
// values in one text, each with the place of its name in kResponseHeaders;
// and the response's reason phrase. Its memory is kept from one response
// to the next.
class ResponseFields {
 public:
  void Clear();
  // Keeps the field when it is one of the response headers above.
  void Add(boost::beast::http::field name, std::string_view value);
  // Keeps a value of kResponseHeaders[index].
  void AddAt(size_t index, std::string_view value);
  void SetReason(std::string_view reason) { reason_.assign(reason); }
  std::string_view Reason() const { return reason_; }
  // The first value of a kept header; empty when there is none.
  std::string_view First(boost::beast::http::field name) const;
  bool Has(boost::beast::http::field name) const;
  // Appends the kept headers as header lines in the order above;
  // `decoded` leaves Content-Encoding out (the body is sent decoded).
  void AppendTo(std::string& out, bool decoded) const;
  // Frees what a header of unusual size grew.
  void ReleaseLarge();

 private:
  struct Kept {
    uint8_t index;  // into kResponseHeaders
    uint32_t offset;
    uint32_t size;
  };
  std::string values_;
  std::string reason_;
  std::vector<Kept> kept_;
  uint32_t present_ = 0;  // bit i: a value of kResponseHeaders[i] is kept
};

// The reason phrase the relay writes for a status code: the standard text,
// or "status code N" for a code without one.
std::string StatusText(unsigned code);

// An IMF-fixdate such as "Sun, 06 Nov 1994 08:49:37 GMT", as the Date header
// of replies that have none.
std::string HTTPDate(std::chrono::system_clock::time_point t);

// Host header characters that an HTTP server accepts (letters, digits and
// the URI sub-delimiters, ':', '[', ']' and '%').
bool ValidHost(std::string_view host);

}  // namespace veilgate::httpproxy
