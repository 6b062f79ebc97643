#include "conf/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace veilgate::conf {
namespace {

using namespace std::chrono_literals;

Config validConfig() {
  Config c;
  c.UpstreamDNS = "udp://8.8.8.8:53";
  c.BindDNSOverUDP = "0.0.0.0:53";
  c.BindHTTP = "0.0.0.0:80";
  c.BindHTTPS = "0.0.0.0:443";
  c.PublicIPv4 = "203.0.113.5";
  return c;
}

struct ValidateCase {
  const char* name;
  std::function<void(Config&)> change;
  std::string want;  // "" when the record is valid
};

const ValidateCase kValidateCases[] = {
    {"valid", [](Config&) {}, ""},
    {"no DNS binding", [](Config& c) { c.BindDNSOverUDP.clear(); },
     "at least one DNS binding (UDP, TCP, TLS, or QUIC) is required"},
    {"TCP alone is a DNS binding",
     [](Config& c) {
       c.BindDNSOverUDP.clear();
       c.BindDNSOverTCP = "0.0.0.0:53";
     },
     ""},
    {"nothing set reports the first rule", [](Config& c) { c = Config(); },
     "at least one DNS binding (UDP, TCP, TLS, or QUIC) is required"},
    {"no upstream", [](Config& c) { c.UpstreamDNS.clear(); }, "upstream DNS server is required"},
    {"no HTTP or HTTPS binding even with extra ports",
     [](Config& c) {
       c.BindHTTP.clear();
       c.BindHTTPS.clear();
       c.BindHTTPAdditional = {"8080"};
     },
     "at least one HTTP or HTTPS binding is required"},
    {"HTTPS alone", [](Config& c) { c.BindHTTP.clear(); }, ""},
    {"no public address", [](Config& c) { c.PublicIPv4.clear(); },
     "at least one public IP (IPv4 or IPv6) is required"},
    {"IPv6 public address alone",
     [](Config& c) {
       c.PublicIPv4.clear();
       c.PublicIPv6 = "2001:db8::5";
     },
     ""},
    {"DNS over TLS with certificate, without key",
     [](Config& c) {
       c.BindDNSOverTLS = "0.0.0.0:853";
       c.TLSCert = "/etc/veilgate/cert.pem";
     },
     "TLS certificate and key are required for DNS over TLS/QUIC"},
    {"DNS over QUIC without certificate",
     [](Config& c) {
       c.BindDNSOverQuic = "0.0.0.0:853";
       c.TLSKey = "/etc/veilgate/key.pem";
     },
     "TLS certificate and key are required for DNS over TLS/QUIC"},
    {"DNS over TLS with both",
     [](Config& c) {
       c.BindDNSOverTLS = "0.0.0.0:853";
       c.TLSCert = "/etc/veilgate/cert.pem";
       c.TLSKey = "/etc/veilgate/key.pem";
     },
     ""},
    {"certificate without TLS listener is fine", [](Config& c) { c.TLSCert = "/x.pem"; }, ""},
    {"pprof without port", [](Config& c) { c.BindPprof = "localhost"; },
     "bind_pprof must be a host:port address: address localhost: missing port in address"},
    {"pprof with bare IPv6 host", [](Config& c) { c.BindPprof = "::1:6060"; },
     "bind_pprof must be a host:port address: address ::1:6060: too many colons in address"},
    {"pprof with bracketed IPv6 host", [](Config& c) { c.BindPprof = "[::1]:6060"; }, ""},
    {"pprof with empty host", [](Config& c) { c.BindPprof = ":6060"; }, ""},
    {"pprof with empty port", [](Config& c) { c.BindPprof = "localhost:"; }, ""},
    {"pprof with text after the bracket", [](Config& c) { c.BindPprof = "[::1]x:6060"; },
     "bind_pprof must be a host:port address: address [::1]x:6060: missing port in address"},
    {"negative leak interval", [](Config& c) { c.TaskLeakInterval = -5min; },
     "task_leak_interval must not be negative"},
    {"zero leak interval", [](Config& c) { c.TaskLeakInterval = 0ns; }, ""},
    {"addresses are not parsed", [](Config& c) { c.BindHTTP = "not an address"; }, ""},
};

TEST(Validate, Rules) {
  for (const auto& c : kValidateCases) {
    SCOPED_TRACE(c.name);
    Config cfg = validConfig();
    c.change(cfg);
    auto status = cfg.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(status.has_value()) << status.error().Message();
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().Message(), c.want);
    }
  }
}

struct VersionCase {
  const char* text;
  IPVersion want;
};

const VersionCase kVersionCases[] = {
    {"", IPVersion::Any},
    {"0", IPVersion::Any},
    {"any", IPVersion::Any},
    {"ipv5", IPVersion::Any},
    {"4", IPVersion::IPv4},
    {"ipv4", IPVersion::IPv4},
    {"IPv4", IPVersion::IPv4},
    {"6", IPVersion::IPv6},
    {"ipv6", IPVersion::IPv6},
    {"4only", IPVersion::IPv4Only},
    {"ipv4only", IPVersion::IPv4Only},
    {"6only", IPVersion::IPv6Only},
    {"ipv6only", IPVersion::IPv6Only},
    {"  IPv6Only \t", IPVersion::IPv6Only},
    {"\nIPV4ONLY\n", IPVersion::IPv4Only},
    {"ipv4 only", IPVersion::Any},
    {"v4", IPVersion::Any},
};

TEST(ParseIPVersion, Table) {
  for (const auto& c : kVersionCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseIPVersion(c.text), c.want);
  }
  EXPECT_EQ(static_cast<int>(IPVersion::Any), 0);
  EXPECT_EQ(static_cast<int>(IPVersion::IPv6Only), 4);
}

}  // namespace
}  // namespace veilgate::conf
