/*
 * Sends connections for configured server names to a TLS forwarder on loopback, which relays each
 * to its rule's target. ConfigAndStart reads the settings, lets startDoH bring up its server so
 * that a rule can point at its port, binds the forwarder, has startProxy hand it the routes, and
 * starts the loop threads last. From then on names_ and forwarderPort_ stay fixed, so Decide reads
 * them without a lock. Decide merely rewrites the destination; the target is chosen by the
 * forwarder from its own routes.
 */
#include "acl/override.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "base/tmpdir.h"
#include "doh/config.h"
#include "doh/server.h"
#include "net/ip.h"
#include "net/runtime.h"
#include "net/selfsigned.h"
#include "net/sni_forwarder.h"

namespace veilgate::acl {
namespace {

namespace asio = boost::asio;

// Drops one dot at most: "example.com." becomes "example.com", "a.." becomes "a.". The result is a
// view into the caller's text and must not outlive it.
std::string_view withoutTrailingDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

}  // namespace

// Members are destroyed bottom to top, after the destructor has stopped the
// loops and joined their threads: nothing runs while the servers go, and the
// loops outlive them. One loop per core, each run by one thread, as the
// service's own listeners have: the DoH server serves on every loop, the
// forwarder on the first.
struct OverrideList::Runtime {
  explicit Runtime(const log::Logger& logger) : forwarder(logger) {}
  ~Runtime() { loops.Stop(); }

  void run() {
    if (started) return;
    started = true;
    loops.Start();
  }
  asio::io_context& first() { return loops.GetLoops()[0]; }

  net::Runtime loops;
  net::SNIForwarder forwarder;
  std::unique_ptr<doh::Server> doh;
  bool started = false;
};

// Defined here because destroying runtime_ needs the complete Runtime, which the header only
// declares.
OverrideList::OverrideList() = default;
OverrideList::~OverrideList() = default;

Status OverrideList::ConfigAndStart(const log::Logger& logger, const conf::Tree& tree) {
  // runtime_ is set before the DoH server is tried, so a call after a failed one is refused too.
  if (runtime_) return Fail("override list already started");
  const std::string bindDNSOverUDP = tree.Text("general.bind_dns_over_udp");
  const conf::Tree settings = tree.Sub("acl.override");
  std::map<std::string, std::string> rules = settings.Map("rules");
  logger_ = logger;
  priority_ = static_cast<uint64_t>(settings.Int("priority"));
  tlsCert_ = settings.Text("tls_cert");
  tlsKey_ = settings.Text("tls_key");
  runtime_ = std::make_unique<Runtime>(logger_);

  if (const std::string dohName = settings.Text("doh_sni"); !dohName.empty()) {
    if (auto started = startDoH(dohName, bindDNSOverUDP); !started) return started;
    rules[dohName] = fmt::format("127.0.0.1:{}", dohPort_);
  }

  rules_ = std::move(rules);
  for (const auto& [name, target] : rules_) {
    // Rules "a.test" and "a.test." share one entry here, while rules_ keeps both.
    names_.emplace(withoutTrailingDot(name));
    if (!net::SplitHostPort(target))
      VG_WARN(logger_,
              fmt::format("override rule {} has target {}, which is not host:port; its connections will fail",
                          name, target));
  }

  // Bound here, once, and kept: the port every decision hands out is the
  // port the forwarder serves on.
  auto port = runtime_->forwarder.Listen(runtime_->first(), "127.0.0.1:0");
  if (!port) {
    VG_ERROR(logger_, fmt::format("could not find a free port for the override forwarder: {}",
                                  port.error().Message()));
  } else {
    forwarderPort_ = *port;
    startProxy();
  }
  // Started last, so binding and routing are done before a loop thread can run.
  runtime_->run();
  return Ok();
}

Status OverrideList::startDoH(const std::string& dohName, const std::string& bindDNSOverUDP) {
  doh::Config config = doh::NewDefaultConfig();
  config.Listen = {"127.0.0.1:0"};

  // One missing half replaces both: a tls_cert without a tls_key gives way to the generated pair,
  // and TLSCert() and TLSKey() then return the generated paths.
  if (tlsCert_.empty() || tlsKey_.empty()) {
    const std::string dir = TempDirectory();
    auto generated = net::GenerateSelfSignedCertKeyWithFixtures(dohName, {}, {}, dir);
    VG_INFO(logger_, "certificate was not provided, generating a self signed cert in temp directory");
    if (!generated)
      VG_ERROR(logger_,
               fmt::format("error while generating self-signed cert: {}", generated.error().Message()));
    tlsCert_ = net::FixturePath(dir, dohName, ".crt");
    tlsKey_ = net::FixturePath(dir, dohName, ".key");
  }
  config.Cert = tlsCert_;
  config.Key = tlsKey_;
  config.Upstream = {fmt::format("udp:{}", bindDNSOverUDP)};

  auto server = doh::NewServer(std::move(config), runtime_->loops.GetLoops(), logger_);
  if (!server) return std::unexpected(std::move(server.error()));
  // Bound now and kept; the certificate pair is read here too, so a pair
  // that cannot be used stops start-up instead of leaving a dead name.
  auto bound = (*server)->Listen();
  if (!bound) return std::unexpected(std::move(bound.error()));
  auto hostPort = bound->empty() ? std::nullopt : net::SplitHostPort(bound->front());
  if (!hostPort) return Fail("DoH server bound no address");
  dohPort_ = static_cast<uint16_t>(std::stoi(hostPort->port));

  runtime_->doh = std::move(*server);
  log::Logger logger = logger_;
  runtime_->doh->Start([logger](Status end) {
    if (!end) VG_ERROR(logger, "DoH server failed", log::err(end.error()));
  });
  return Ok();
}

void OverrideList::startProxy() {
  net::SNIForwarder& forwarder = runtime_->forwarder;
  for (const auto& [name, target] : rules_) {
    VG_INFO(logger_, fmt::format("adding override rule {} -> {}", name, target));
    forwarder.AddRoute(name, target);
  }
  VG_INFO(logger_, "starting override forwarder", log::kv("port", static_cast<unsigned>(forwarderPort_)));
  log::Logger logger = logger_;
  // Only queued here; the coroutine begins once run() has started the loops. A thrown exception
  // arrives in e, an ordinary failure in end, so e is looked at first.
  asio::co_spawn(runtime_->first(), forwarder.Run(), [logger](std::exception_ptr e, Status end) {
    if (e) {
      VG_ERROR(logger, "override forwarder failed", log::err(Error("unexpected exception")));
    } else if (!end) {
      VG_ERROR(logger, "override forwarder failed", log::err(end.error()));
    }
  });
}

// Leaves info alone when no rule matches. Letter case counts: a rule "example.com" matches the
// domain "example.com." but not "Example.com". A match replaces both address and port.
Status OverrideList::Decide(ConnInfo& info) {
  VG_DEBUG(logger_, "deciding on override acl", log::kv("conn", info.String()));
  if (names_.contains(withoutTrailingDot(info.Domain))) {
    info.Decision = kOverride;
    info.DstIP = Endpoint{net::IP::V4({127, 0, 0, 1}), forwarderPort_};
  }
  VG_DEBUG(logger_, "decided on override acl", log::kv("conn", info.String()));
  return Ok();
}

}  // namespace veilgate::acl
