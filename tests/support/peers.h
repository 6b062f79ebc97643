// Real peers run as child processes on loopback: knotd serving one zone,
// danted as a SOCKS5 proxy, dnsdist with a configuration of the test's, and
// a test CA with a server certificate made by the openssl command. Each runs
// in a scratch folder of its own and is stopped by its process id when its
// object goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "child.h"
#include "temp_dir.h"

namespace veilgate::support {

// knotd authoritative for `zone` (the zone file's text) on ip:<free port>,
// over UDP and TCP.
class Knot {
 public:
  Knot(const std::string& zone, const std::string& zoneText, const std::string& ip = "127.0.0.2");
  bool Ready() const { return ready_; }
  uint16_t Port() const { return port_; }
  std::string Address() const { return ip_ + ":" + std::to_string(port_); }
  std::string Log() const { return dir_.Read("knotd.log"); }

 private:
  TempDir dir_{"vg-knotd"};
  std::string ip_;
  uint16_t port_ = 0;
  Child knotd_;
  bool ready_ = false;
};

struct DantedOptions {
  std::string method = "none";       // "none" or "username"
  std::string passTo = "0.0.0.0/0";  // destinations it relays to
  std::string blocked;               // destinations refused by rule before danted connects anywhere
  bool udp = true;                   // UDP associations allowed as well as CONNECT
};

// danted in the foreground on 127.0.0.1:<free port>, relaying out of lo only.
class Danted {
 public:
  explicit Danted(DantedOptions options = {});
  bool Ready() const { return ready_; }
  uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Log() const { return dir_.Read("danted.log") + dir_.Read("danted.out"); }

 private:
  TempDir dir_{"vg-danted"};
  uint16_t port_ = 0;
  Child danted_;
  bool ready_ = false;
};

// dnsdist run on the configuration text given, ready once ip:port accepts
// TCP connections.
class Dnsdist {
 public:
  Dnsdist(const std::string& config, const std::string& ip, uint16_t port);
  bool Ready() const { return ready_; }
  // Stops it (closing every connection) and starts it again on the same
  // configuration.
  bool Restart();
  std::string Log() const { return dir_.Read("dnsdist.log"); }

 private:
  TempDir dir_{"vg-dnsdist"};
  std::string ip_;
  uint16_t port_ = 0;
  Child dnsdist_;
  bool ready_ = false;
};

// A test CA and a server certificate signed by it for the DNS name `name`
// (and the address `ip` when given), written into `dir` as ca.pem,
// server.pem and server.key.
class TestCertificates {
 public:
  TestCertificates(const TempDir& dir, const std::string& name, const std::string& ip = "");
  bool Ok() const { return ok_; }
  std::string CA() const { return dir_.File("ca.pem"); }
  std::string Cert() const { return dir_.File("server.pem"); }
  std::string Key() const { return dir_.File("server.key"); }
  std::string Log() const { return dir_.Read("openssl.log"); }

 private:
  const TempDir& dir_;
  bool ok_ = false;
};

// The zone the upstream resolver tests and benchmark ask ("up.test."):
// names with both address families, one family only, a CNAME, a DNAME, and a
// name whose TXT records do not fit in 1300 bytes (so UDP answers come
// truncated).
std::string TestZone();

// dnsdist terminating DNS over TLS on 127.0.0.2:<port> in front of the
// server at `backend`, with a certificate for "dot.test" and 127.0.0.2.
// Without maxInFlight dnsdist 1.7 answers only the first of several
// pipelined queries on a connection and then closes it; without it on the
// backend, it opens a connection to the backend per query in flight, and
// under load some of those wait a second for a SYN to be sent again.
class DnsdistTLS {
 public:
  explicit DnsdistTLS(const Knot& backend);
  bool Ready() const { return dnsdist_ && dnsdist_->Ready(); }
  uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.2:" + std::to_string(port_); }
  std::string CA() const { return certs_.CA(); }
  std::string Log() const { return (dnsdist_ ? dnsdist_->Log() : "") + certs_.Log(); }

 private:
  TempDir dir_{"vg-dot"};
  TestCertificates certs_;
  uint16_t port_ = 0;
  std::unique_ptr<Dnsdist> dnsdist_;
};

}  // namespace veilgate::support
