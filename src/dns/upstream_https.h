// Pieces of the DNS-over-HTTPS upstream that need no event loop. The
// transport itself is NewHTTPSResolver (resolver.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veilgate::dns {

// A DNS message is at most 65535 bytes, so no honest answer body is longer.
inline constexpr size_t kMaxDoHBodySize = 65535;
// Applies when the options give no time limit of their own.
inline constexpr std::chrono::seconds kDefaultDoHTimeout{10};
// RFC 8484 suggests this path; used when the URI has none.
inline constexpr std::string_view kDefaultDoHPath = "/dns-query";

// "https://host[:port][/path][?query]" taken apart.
struct HTTPSEndpoint {
  std::string uri;        // as given
  std::string host;       // without brackets: "doh.example", "2001:db8::1"
  std::string port;       // "443" when the URI has none
  std::string authority;  // the :authority / Host value, as written in the URI
  std::string target;     // path and query, "/dns-query" when the URI has no path
};

// Errors read "invalid DoH URI \"...\": <why>".
Result<HTTPSEndpoint> ParseHTTPSEndpoint(std::string_view uri);

}  // namespace veilgate::dns
