// What crosses the relay in each direction: the request headers passed to
// the destination, the response headers passed back to the client, and the
// status line and Date header that the relay writes itself. Pure functions
// over Beast header fields, no I/O.
#pragma once

#include <array>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <chrono>
#include <string>
#include <string_view>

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

// Copies the request headers above from the client's request. With
// `askGzip` the client's (empty) Accept-Encoding is replaced by "gzip".
void CopyRequestHeaders(const boost::beast::http::fields& from, boost::beast::http::fields& to, bool askGzip);

// Copies the response headers above from the destination's response;
// `decoded` leaves Content-Encoding out (the body is sent decoded).
void CopyResponseHeaders(const boost::beast::http::fields& from, boost::beast::http::fields& to,
                         bool decoded);

// The response header as it goes on the wire, HTTP/1.1, written into `out`
// (whose capacity is kept from one response to the next).
void WriteResponseHeader(const boost::beast::http::response_header<>& header, std::string& out);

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
