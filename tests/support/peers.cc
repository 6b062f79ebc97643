/*
 * Starts real servers for tests and waits until they answer. Each server's constructor picks or
 * receives a port, writes a configuration naming it into the scratch folder, launches the child
 * and polls it; if any step fails, the object exists but is not ready, so tests must check that
 * first. The TLS front end builds on the rest: it makes certificates, points a dnsdist
 * configuration at a running knotd and hands it to Dnsdist. In these classes the folder is
 * declared before the child, so the child is destroyed first.
 */
#include "peers.h"

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdlib>

#include "dns/wire/wire.h"
#include "ports.h"
#include "wait.h"

namespace veilgate::support {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

// Sends a SOA query for `zone` over UDP and waits up to 200 ms for any reply.
bool answersUDP(const std::string& ip, uint16_t port, const std::string& zone) {
  asio::io_context io;
  udp::socket s(io, udp::v4());
  std::array<uint8_t, 512> q;
  auto n = dns::wire::BuildQuery(q, {.id = 7, .name = zone, .type = dns::wire::kTypeSOA});
  if (!n) return false;
  boost::system::error_code ec;
  s.send_to(asio::buffer(q.data(), *n), udp::endpoint(asio::ip::make_address(ip), port), 0, ec);
  if (ec) return false;
  // While nothing has arrived, receive_from now returns an error at once and WaitUntil tries
  // again; a blocking receive would hang if the query was lost, as it is when knotd has not bound
  // its port yet.
  s.non_blocking(true);
  return WaitUntil(
      [&] {
        std::array<uint8_t, 4096> r;
        udp::endpoint from;
        s.receive_from(asio::buffer(r), from, 0, ec);
        return !ec;
      },
      200ms);
}

}  // namespace

Knot::Knot(const std::string& zone, const std::string& zoneText, const std::string& ip) : ip_(ip) {
  if (!dir_.Ok()) return;
  port_ = FreePort(ip_);
  const std::string zoneFile = dir_.Write("zone", zoneText);
  const std::string d = dir_.Path();
  // Turning off zone file sync and the journal keeps knotd from writing the zone back to disk, so
  // the text given by the test stays the one source of its data.
  dir_.Write("knot.conf",
             "server:\n"
             "    rundir: \"" +
                 d +
                 "\"\n"
                 "    listen: " +
                 ip_ + "@" + std::to_string(port_) +
                 "\n"
                 "    udp-workers: 1\n"
                 "    tcp-workers: 1\n"
                 "    background-workers: 1\n"
                 "log:\n"
                 "  - target: stderr\n"
                 "    any: warning\n"
                 "database:\n"
                 "    storage: \"" +
                 d +
                 "\"\n"
                 "template:\n"
                 "  - id: default\n"
                 "    storage: \"" +
                 d +
                 "\"\n"
                 "    zonefile-sync: -1\n"
                 "    journal-content: none\n"
                 "zone:\n"
                 "  - domain: " +
                 zone +
                 "\n"
                 "    file: \"" +
                 zoneFile + "\"\n");
  knotd_ = Child({"knotd", "-c", dir_.File("knot.conf")}, dir_.File("knotd.log"));
  // UDP is probed first with a real SOA query, because a UDP port shows no sign of being open by
  // itself; then TCP must accept. Each stage has its own 10 s, so a failing start can take about
  // 20 s.
  ready_ = WaitUntil([&] { return knotd_.Running() && answersUDP(ip_, port_, zone); }, 10s, 25ms) &&
           WaitUntil([&] { return CanConnect(ip_, port_); }, 10s, 25ms);
}

Danted::Danted(DantedOptions options) {
  if (!dir_.Ok()) return;
  port_ = FreePort("127.0.0.1");
  std::string rules = "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
  if (!options.blocked.empty())
    rules += "socks block { from: 0.0.0.0/0 to: " + options.blocked + " log: connect error }\n";
  // With UDP on, the command line reads "connect udpassociate udpreply"; udpreply is what lets
  // datagrams from the destination back to the client.
  rules +=
      "socks pass {\n"
      "  from: 127.0.0.0/8 to: " +
      options.passTo +
      "\n"
      "  command: connect" +
      (options.udp ? " udpassociate udpreply" : "") +
      "\n"
      "  log: connect error\n"
      "}\n";
  dir_.Write("danted.conf", "logoutput: " + dir_.File("danted.log") +
                                "\n"
                                "internal: 127.0.0.1 port = " +
                                std::to_string(port_) +
                                "\n"
                                "external: lo\n"
                                "socksmethod: " +
                                options.method +
                                "\n"
                                "clientmethod: none\n"
                                "user.privileged: root\n"
                                "user.unprivileged: nobody\n" +
                                rules);
  // danted forks helper processes, and a group of its own lets them be addressed together. The pid
  // file goes into the scratch folder so that parallel runs do not share one.
  danted_ = Child({"danted", "-f", dir_.File("danted.conf"), "-p", dir_.File("danted.pid")},
                  dir_.File("danted.out"), {.ownGroup = true});
  ready_ = WaitUntil([&] { return danted_.Running() && CanConnect("127.0.0.1", port_); }, 10s, 25ms);
}

// The configuration must itself open a listener on this ip and port, since readiness is judged by
// connecting there.
Dnsdist::Dnsdist(const std::string& config, const std::string& ip, uint16_t port) : ip_(ip), port_(port) {
  if (!dir_.Ok()) return;
  dir_.Write("dnsdist.conf", config);
  Restart();
}

bool Dnsdist::Restart() {
  // The old process has to go before the next statement, which launches the new child before
  // assigning it: both bind the same port, and a surviving old one would also satisfy the
  // connection check below.
  dnsdist_.Stop();
  dnsdist_ = Child({"dnsdist", "--supervised", "--disable-syslog", "-C", dir_.File("dnsdist.conf")},
                   dir_.File("dnsdist.log"));
  ready_ = WaitUntil([&] { return dnsdist_.Running() && CanConnect(ip_, port_); }, 20s, 25ms);
  return ready_;
}

// Keeps a reference to the folder, which must therefore outlive this object.
TestCertificates::TestCertificates(const TempDir& dir, const std::string& name, const std::string& ip)
    : dir_(dir) {
  dir.Write("server.ext",
            "basicConstraints=CA:FALSE\n"
            "keyUsage=digitalSignature\n"
            "extendedKeyUsage=serverAuth\n"
            "subjectAltName=DNS:" +
                name + (ip.empty() ? "" : ",IP:" + ip) + "\n");
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // Makes the CA, then the server's key and request, then signs the request with the CA. The steps
  // are joined by &&, so the first failure gives a non-zero status and ok_ stays false. With
  // -nodes the keys are unencrypted and nothing prompts for a passphrase.
  const std::string cmd =
      "cd " + dir.Path() + " && " + "openssl req -x509 " + ec +
      " -keyout ca.key -out ca.pem -days 2 -subj /CN=veilgate-test-ca "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign >>openssl.log 2>&1 && "
      "openssl req " +
      ec + " -keyout server.key -out server.csr -subj /CN=" + name +
      " >>openssl.log 2>&1 && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
      "-extfile server.ext -out server.pem >>openssl.log 2>&1";
  ok_ = std::system(cmd.c_str()) == 0;
}

std::string TestZone() {
  std::string zone =
      "$ORIGIN up.test.\n"
      "$TTL 300\n"
      "@ SOA ns.up.test. hostmaster.up.test. 1 3600 900 604800 300\n"
      "@ NS ns\n"
      "ns A 127.0.0.2\n"
      "www A 192.0.2.10\n"
      "www AAAA 2001:db8::10\n"
      "v4only A 192.0.2.4\n"
      "v6only AAAA 2001:db8::6\n"
      "alias CNAME www\n"
      "dn DNAME target.example.\n";
  // The running number keeps the records distinct, as equal ones would collapse into one. "record
  // 10" plus six times " padding" is 57 characters, about 70 bytes per record on the wire, so the
  // 40 come to some 2800 bytes.
  for (int i = 0; i < 40; ++i)
    zone += "big TXT \"record " + std::to_string(i) + " padding padding padding padding padding padding\"\n";
  return zone;
}

DnsdistTLS::DnsdistTLS(const Knot& backend) : certs_(dir_, "dot.test", "127.0.0.2") {
  // Without certificates dnsdist_ stays null, which Ready() and Log() allow for.
  if (!certs_.Ok()) return;
  port_ = FreePort("127.0.0.2");
  const std::string plain = std::to_string(FreePort("127.0.0.2"));
  // The plain listener gets a free port because dnsdist would otherwise open its default one on
  // port 53.
  const std::string config =
      "setSecurityPollSuffix(\"\")\n"
      "setLocal(\"127.0.0.2:" +
      plain +
      "\")\n"
      "newServer({address=\"" +
      backend.Address() +
      "\", checkInterval=3600, maxInFlight=1000})\n"
      "addTLSLocal(\"127.0.0.2:" +
      std::to_string(port_) + "\", \"" + certs_.Cert() + "\", \"" + certs_.Key() +
      "\", {maxInFlight=1000})\n";
  // Waits on the TLS port; an accepted TCP connection counts as ready, without a handshake.
  dnsdist_ = std::make_unique<Dnsdist>(config, "127.0.0.2", port_);
}

}  // namespace veilgate::support
