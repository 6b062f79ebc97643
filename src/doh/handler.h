// The HTTP handler of the DoH server: routing by path, the cross-origin and
// banner headers, format negotiation, parsing, the upstream exchange and the
// answer. A coroutine header: it includes Asio.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "doh/config.h"
#include "doh/exchange.h"
#include "doh/http_message.h"

namespace veilgate::doh {

// The banner of the Server and X-Powered-By headers.
inline constexpr const char* kBanner = "DNS-over-HTTPS (+https://github.com/veilgate/veilgate)";

struct Handler {
  const Config& conf;
  const Exchanger& exchanger;

  // Answers one request. `req` may be changed (X-Real-IP replaces the
  // remote address).
  boost::asio::awaitable<HttpResponse> Serve(HttpRequest& req) const;
  // The handler for Path alone.
  boost::asio::awaitable<HttpResponse> handlerFunc(HttpRequest& req) const;
};

}  // namespace veilgate::doh
