// Serving one accepted connection: the TLS handshake and the choice of
// HTTP/2 or HTTP/1.1 by ALPN, or plain HTTP/1.1 without TLS. A coroutine
// header: it includes Asio and Beast.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "doh/handler.h"
#include "doh/tls_socket.h"

namespace veilgate::doh {

// Reading one request's header, and the TLS handshake, must fit in this.
inline constexpr std::chrono::seconds kHeaderTimeout{5};
// Header bytes (names and values) one request may carry, over HTTP/1.1 and
// HTTP/2 alike, as common servers allow.
inline constexpr uint32_t kMaxHeaderBytes = 1u << 20;

using PlainStream = boost::beast::tcp_stream;

// A deadline on the stream's waits, whichever the stream.
inline void ExpiresAfter(PlainStream& s, std::chrono::steady_clock::duration d) { s.expires_after(d); }
inline void ExpiresAfter(TLSSocket& s, std::chrono::steady_clock::duration d) { s.expires_after(d); }
inline void ExpiresNever(PlainStream& s) { s.expires_never(); }
inline void ExpiresNever(TLSSocket& s) { s.expires_never(); }

// HTTP/1.1 requests one after another until the peer closes, a header is
// late, or a response ends the connection.
template <class Stream>
boost::asio::awaitable<void> ServeHTTP1(Stream& stream, const Handler& handler, std::string remoteAddr);

// HTTP/2 (RFC 9113) through nghttp2: one handler task per stream.
boost::asio::awaitable<void> ServeHTTP2(TLSSocket& stream, const Handler& handler, std::string remoteAddr);

}  // namespace veilgate::doh
