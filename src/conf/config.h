// The process-wide record that start-up fills from the `general` section and
// every service then reads without locks; only the six counters change after
// start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/ip.h"

namespace veilgate::metrics {
class Counter;
}
namespace veilgate::acl {
class ACL;
}
namespace veilgate::dns {
class DNSClient;
}
namespace veilgate::net {
class Dialer;
}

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
  std::vector<std::shared_ptr<acl::ACL>> ACL;
  std::shared_ptr<dns::DNSClient> DNSClient;
  std::shared_ptr<net::Dialer> Dialer;
  std::vector<net::IP> SourceAddr;
  std::string PreferredVersion;
  metrics::Counter* ReceivedHTTP = nullptr;
  metrics::Counter* ProxiedHTTP = nullptr;
  metrics::Counter* ReceivedHTTPS = nullptr;
  metrics::Counter* ProxiedHTTPS = nullptr;
  metrics::Counter* ReceivedDNS = nullptr;
  metrics::Counter* ProxiedDNS = nullptr;

  // The first broken rule, with its exact text, or success.
  Status Validate() const;
};

}  // namespace veilgate::conf
