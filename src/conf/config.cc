// The checks start-up runs on the filled record, and the IP-version
// preference parser. Validation only looks at which settings are present;
// whether an address parses is each listener's concern when it opens.
#include "conf/config.h"

#include <string>

namespace veilgate::conf {
namespace {

// Touches ASCII letters and blanks only, whatever the locale; text of blanks alone comes out
// empty.
std::string trimLower(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// " IPv4Only " is trimmed and lowered to "ipv4only" and gives IPv4Only; an empty or misspelt text
// gives Any.
IPVersion ParseIPVersion(std::string_view text) {
  std::string v = trimLower(text);
  if (v == "4" || v == "ipv4") return IPVersion::IPv4;
  if (v == "6" || v == "ipv6") return IPVersion::IPv6;
  if (v == "4only" || v == "ipv4only") return IPVersion::IPv4Only;
  if (v == "6only" || v == "ipv6only") return IPVersion::IPv6Only;
  return IPVersion::Any;
}

// The checks run in a fixed order and stop at the first failure, so a record with several mistakes
// reports one at a time.
Status Config::Validate() const {
  if (BindDNSOverUDP.empty() && BindDNSOverTCP.empty() && BindDNSOverTLS.empty() && BindDNSOverQuic.empty())
    return Fail("at least one DNS binding (UDP, TCP, TLS, or QUIC) is required");
  if (UpstreamDNS.empty()) return Fail("upstream DNS server is required");
  // Only the main bindings count; entries in the additional or listener lists do not satisfy this
  // rule.
  if (BindHTTP.empty() && BindHTTPS.empty()) return Fail("at least one HTTP or HTTPS binding is required");
  if (PublicIPv4.empty() && PublicIPv6.empty())
    return Fail("at least one public IP (IPv4 or IPv6) is required");
  // Either binding needs both halves of the pair; BindHTTPS alone asks for none.
  if ((!BindDNSOverTLS.empty() || !BindDNSOverQuic.empty()) && (TLSCert.empty() || TLSKey.empty()))
    return Fail("TLS certificate and key are required for DNS over TLS/QUIC");
  // The one address whose form is checked here; left empty, it is skipped.
  if (!BindPprof.empty()) {
    std::string why;
    if (!net::SplitHostPort(BindPprof, &why)) return Fail("bind_pprof must be a host:port address: " + why);
  }
  // Zero, the default, passes.
  if (TaskLeakInterval.count() < 0) return Fail("task_leak_interval must not be negative");
  return Ok();
}

}  // namespace veilgate::conf
