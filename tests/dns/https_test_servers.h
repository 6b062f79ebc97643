// Real servers for the DNS-over-HTTPS upstream tests, all on loopback: knotd
// serving a small zone on 127.0.0.2, dnsdist's DoH front end (h2) before it,
// and a Python HTTP/1.1-only DoH server, with a test CA and a certificate
// for "doh.test". Every server runs in a scratch folder and is stopped by its
// PID.
#pragma once

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/child.h"
#include "support/peers.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace veilgate::dns::testing {

// Authoritative for "test.": www A/AAAA and q0..q99 with A 198.51.100.<n>.
inline std::string DoHZone() {
  std::string zone =
      "$ORIGIN test.\n$TTL 300\n"
      "@ SOA ns.test. hostmaster.test. 1 3600 900 604800 300\n"
      "@ NS ns.test.\nns A 127.0.0.2\nwww A 192.0.2.10\nwww AAAA 2001:db8::10\n";
  for (int i = 0; i < 100; ++i) zone += fmt::format("q{} A 198.51.100.{}\n", i, i);
  return zone;
}

// dnsdist with a DoH front end on 127.0.0.1 (h2 by ALPN) before knotd.
// drop.test. is dropped (dnsdist answers HTTP 403); silent.test. goes to a
// backend where nobody listens, so its answer takes dnsdist's own time-out.
class DnsdistDoH {
 public:
  DnsdistDoH(const support::TestCertificates& certs, const support::Knot& knot)
      : port_(support::FreePort("127.0.0.1")),
        dnsdist_(fmt::format(R"(setSecurityPollSuffix("")
setLocal("127.0.0.1:{0}")
newServer({{address="{1}", checkName="test.", checkType="SOA", mustResolve=true}})
newServer({{address="127.0.0.2:{5}", pool="silent"}}):setUp()
addAction(QNameRule("drop.test."), DropAction())
addAction(QNameRule("silent.test."), PoolAction("silent"))
addDOHLocal("127.0.0.1:{2}", "{3}", "{4}", "/dns-query")
)",
                             support::FreePort("127.0.0.1"), knot.Address(), port_, certs.Cert(), certs.Key(),
                             support::FreePort("127.0.0.2")),
                 "127.0.0.1", port_) {
    if (!dnsdist_.Ready()) throw std::runtime_error("dnsdist did not start: " + dnsdist_.Log());
  }
  // Stops dnsdist (closing every connection) and starts it again on the
  // same port.
  void Restart() {
    if (!dnsdist_.Restart()) throw std::runtime_error("dnsdist did not start again: " + dnsdist_.Log());
  }
  int Port() const { return port_; }

 private:
  uint16_t port_;
  support::Dnsdist dnsdist_;
};

// The HTTP/1.1-only DoH server of https_h1_server.py.
class PythonH1DoH {
 public:
  explicit PythonH1DoH(const support::TestCertificates& certs) : port_(support::FreePort("127.0.0.1")) {
    // ctest names the repository (compilers may record __FILE__ relative to the build).
    const char* source = std::getenv("VG_SOURCE_DIR");
    const std::filesystem::path script = (source && *source ? std::filesystem::path(source) / "tests/dns"
                                                            : std::filesystem::path(__FILE__).parent_path()) /
                                         "https_h1_server.py";
    proc_ = support::Child(
        {"/usr/bin/python3", script.string(), std::to_string(port_), certs.Cert(), certs.Key()},
        dir_.File("h1server.log"));
    if (!support::WaitUntil([&] { return proc_.Running() && support::CanConnect("127.0.0.1", port_); },
                            std::chrono::seconds(20), std::chrono::milliseconds(50)))
      throw std::runtime_error("the HTTP/1.1 DoH server did not start: " + dir_.Read("h1server.log"));
  }
  int Port() const { return port_; }

 private:
  support::TempDir dir_{"vg-doh-h1"};
  uint16_t port_;
  support::Child proc_;
};

}  // namespace veilgate::dns::testing
