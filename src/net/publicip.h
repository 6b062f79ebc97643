// Discovery of the service's own public addresses, run once at start-up
// before any service starts (it blocks for up to the echo time limit).
//
// The system is asked which local address it would use towards a public
// resolver (a connected UDP socket sends nothing). When that address is
// private, the host sits behind address translation and an HTTPS echo
// service is asked instead what address it sees.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veilgate::net {

// The public IPv4 address in dotted form.
Result<std::string> GetPublicIPv4();
// The public IPv6 address without brackets.
Result<std::string> GetPublicIPv6();

enum class AddressFamily { IPv4, IPv6 };

// Where one discovery looks. GetPublicIPv4/6 use the well-known endpoints;
// tests point these at loopback.
struct PublicIPProbe {
  AddressFamily family = AddressFamily::IPv4;
  std::string probeHost;  // IP literal the UDP socket is connected to, e.g. 8.8.8.8
  uint16_t probePort = 53;
  std::string echoURL;                          // answers with the caller's address as the whole body
  std::chrono::milliseconds echoLimit{10'000};  // whole request, body included
};

// The full discovery: the source-address probe, then the echo if the source
// address is private. A socket that cannot be opened or connected is
// returned as its own error.
Result<std::string> DiscoverPublicIP(const PublicIPProbe& probe);

// Whether a source address is behind address translation: RFC 1918 for
// IPv4, fc00::/7 for IPv6. Loopback, link-local, shared address space
// (100.64.0.0/10) and text that does not parse all count as public.
bool IsPrivateSourceAddress(AddressFamily family, std::string_view candidate);

// The echo step alone: the body of a GET to probe.echoURL, whatever the
// status code; for IPv6 one leading "[" and one trailing "]" are removed.
// A failed request or an empty body gives the "could not determine" error.
Result<std::string> AskPublicIPEcho(const PublicIPProbe& probe);

}  // namespace veilgate::net
