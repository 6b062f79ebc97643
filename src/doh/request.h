// Turning an HTTP request into the DNS query to forward: the wire-format
// parser (RFC 8484 GET parameter or POST body), the JSON-form parser (name,
// type, cd, edns_client_subnet parameters), and the client address guess
// behind proxies that both use for EDNS Client Subnet.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "doh/config.h"
#include "doh/form.h"
#include "doh/http_message.h"
#include "net/ip.h"

namespace veilgate::doh {

// Marks a request whose answer the parser has already written.
inline constexpr int kAnswerWritten = 444;

// The state of one HTTP request while it is served.
struct DNSRequest {
  std::vector<uint8_t> request;      // the query to send upstream, packed
  std::string packError;             // the query could not be packed: the exchange fails with this
  std::vector<uint8_t> response;     // the upstream's response; empty until an exchange returned one
  uint16_t transactionID = 0;        // the client's own ID, restored in wire answers
  std::string_view currentUpstream;  // the upstream entry of the latest attempt (the server's own text)
  bool isTailored = false;           // the answer depends on this client's subnet: cache privately
  int errcode = 0;                   // 0, the HTTP status of a refusal, or kAnswerWritten
  std::string errtext;
};

// Everything a parser reads of one request.
struct ParseInput {
  const Config& conf;
  const HttpRequest& req;
  const ParsedForm& form;
};

DNSRequest parseRequestIETF(const ParseInput& in, HttpResponse& w);
DNSRequest parseRequestGoogle(const ParseInput& in);

// Answers the fixed probe of the dnscrypt-proxy client (its User-Agent and
// exact 28 bytes) with the REFUSED message it expects; true when it did.
bool patchDNSCryptProxyReqID(const ParseInput& in, HttpResponse& w, std::span<const uint8_t> msg);

struct Subnet {
  uint16_t family = 1;                // 1 IPv4, 2 IPv6
  std::array<uint8_t, 16> address{};  // 4 or 16 bytes used
  uint8_t prefix = 0;
};
// "192.0.2.1" (a /24), "2001:db8::1" (a /56) or "address/prefix" with any
// prefix from 0 to 255.
Result<Subnet> parseSubnet(std::string_view text);

// The client's address as best guessed from X-Forwarded-For, X-Real-IP and
// the peer address; none when the query has no_ecs=true or nothing fits.
std::optional<net::IP> findClientIP(const Config& conf, const HttpRequest& req, const Form& query);

// Whether the address lies in a network that is never a client's public
// address (private, loopback, link-local, shared, reserved ...).
bool IsNonGlobal(const net::IP& ip);

// Decodes base64url without padding (RFC 4648 section 5); "=" is refused.
std::optional<std::vector<uint8_t>> DecodeBase64URL(std::string_view text);

// Returns a fresh random 16-bit message ID.
uint16_t RandomID();

}  // namespace veilgate::doh
