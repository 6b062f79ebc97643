// The process-wide settings that start-up fills from the `general` section
// (and the addresses of the outbound interface) before the event loops
// start; every service then reads them without locks and nothing writes
// them again. The live objects built from them are in service::Service.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/ip.h"

namespace veilgate::conf {

// Outbound IP-version preference, parsed from `general.preferred_version`.
enum class IPVersion { Any = 0, IPv4 = 1, IPv6 = 2, IPv4Only = 3, IPv6Only = 4 };

// Never fails: trims, lower-cases, maps 4/ipv4, 6/ipv6, 4only/ipv4only,
// 6only/ipv6only; everything else is Any.
IPVersion ParseIPVersion(std::string_view text);

struct Config {
  std::string PublicIPv4;
  std::string PublicIPv6;
  std::string UpstreamDNS;
  bool UpstreamDNSOverSocks5 = false;
  std::string UpstreamSOCKS5;
  std::string BindDNSOverUDP;
  std::string BindDNSOverTCP;
  std::string BindDNSOverTLS;
  std::string BindDNSOverQuic;
  std::string TLSCert;
  std::string TLSKey;
  std::string BindHTTP;
  std::vector<std::string> BindHTTPAdditional;
  std::vector<std::string> BindHTTPListeners;
  std::string BindHTTPS;
  std::vector<std::string> BindHTTPSAdditional;
  std::vector<std::string> BindHTTPSListeners;
  std::string Interface;
  std::string BindPrometheus;
  std::string BindPprof;
  bool AllowConnToLocal = false;
  std::chrono::nanoseconds TaskLeakInterval{0};
  std::vector<net::IP> SourceAddr;
  std::string PreferredVersion;

  // The first broken rule, with its exact text, or success.
  Status Validate() const;
};

}  // namespace veilgate::conf
