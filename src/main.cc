// veilgate: the command line, start-up in its fixed order, and the graceful
// shutdown on SIGINT or SIGTERM.
//
// Start-up fills the settings record (conf::Config) before the event loops
// start and the service record (service::Service: the chain, the resolver,
// the dialer, the counters) before the first listener starts; the tasks read
// both without locks. Failures end the process in one of three
// ways: a fatal message (status 1), an error message that ends start-up
// (status 0, nothing further started), or an unreadable configuration file
// (its error on standard error, status 1, before anything is logged).
#include <fmt/format.h>
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "acl/acl.h"
#include "acl/kinds.h"
#include "base/tmpdir.h"
#include "conf/config.h"
#include "conf/dialer.h"
#include "conf/listeners.h"
#include "conf/tree.h"
#include "diag/diagnostics.h"
#include "diag/profiling.h"
#include "dns/client.h"
#include "dns/run_dns.h"
#include "httpproxy/relay.h"
#include "https/relay.h"
#include "log/logger.h"
#include "metrics/exposition.h"
#include "metrics/metrics.h"
#include "metrics/prometheus.h"
#include "net/accept_probe.h"
#include "net/budget.h"
#include "net/error_text.h"
#include "net/interfaces.h"
#include "net/ip.h"
#include "net/publicip.h"
#include "net/runtime.h"
#include "net/selfsigned.h"
#include "net/uuid.h"
#include "service/service.h"
#include "task/registry.h"
#include "version_info.h"

extern char** environ;

namespace veilgate {
namespace {

namespace asio = boost::asio;

struct CommandLine {
  std::string config;
  bool defaultConfig = false;
  std::string prof;  // profiling mode, handed to the profiling switch
  bool version = false;
  std::vector<std::string> args;  // positional arguments: accepted, ignored
};

// ---- Command line ----------------------------------------------------------

// Parses the command line and handles the options that end the program
// (--help, --version, --defaultconfig, and a command line that does not
// parse, which all exit with status 0). Returns the options when the service
// is to start.
std::optional<CommandLine> parseCommandLine(int argc, char** argv, const log::Logger& logger) {
  CommandLine cl;
  CLI::App app("Veilgate with Embedded DNS Server", "veilgate");
  app.set_help_flag("-h,--help", "help for veilgate");
  app.add_option("-c,--config", cl.config, "path to YAML configuration file");
  auto* defaultConfig =
      app.add_flag("--defaultconfig", cl.defaultConfig, "write the default config yaml file to stdout");
  app.add_option(
      "--prof", cl.prof,
      "enable profiling. can be one of: [cpu, mem, block, mutex, trace, threadcreate, task, taskleak, "
      "clock]");
  auto* version = app.add_flag("-v,--version", cl.version, "show version info and exit");
  // A catch-all positional instead of allow_extras(), which would also let
  // unknown options through.
  app.add_option("args", cl.args)->group("");
  app.failure_message([](const CLI::App* a, const CLI::Error& e) {
    return "Error: " + std::string(e.what()) + "\n" + a->help();
  });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help goes to standard output; an error and the usage to standard error.
    app.exit(e);
    if (e.get_exit_code() != static_cast<int>(CLI::ExitCodes::Success))
      VG_ERROR(logger, fmt::format("failed to execute command: {}", e.what()));
    return std::nullopt;
  }

  // Presence decides, not the value: --version=false still prints.
  if (version->count() > 0) {
    fmt::print(stdout, "veilgate version {}, commit {}\n", VG_VERSION, VG_COMMIT);
    std::fflush(stdout);
    return std::nullopt;
  }
  if (defaultConfig->count() > 0) {
    std::string_view doc = conf::DefaultDocument();
    std::fwrite(doc.data(), 1, doc.size(), stdout);
    std::fflush(stdout);
    return std::nullopt;
  }
  return cl;
}

// ---- Start-up: the record ---------------------------------------------------

// Reads the `general` keys into the record, in the order start-up reads them.
void readGeneral(const conf::Tree& general, conf::Config& cfg) {
  cfg.UpstreamDNS = general.Text("upstream_dns");
  cfg.UpstreamDNSOverSocks5 = general.Bool("upstream_dns_over_socks5");
  cfg.UpstreamSOCKS5 = general.Text("upstream_socks5");
  cfg.BindDNSOverUDP = general.Text("bind_dns_over_udp");
  cfg.BindDNSOverTCP = general.Text("bind_dns_over_tcp");
  cfg.BindDNSOverTLS = general.Text("bind_dns_over_tls");
  cfg.BindDNSOverQuic = general.Text("bind_dns_over_quic");
  cfg.TLSCert = general.Text("tls_cert");
  cfg.TLSKey = general.Text("tls_key");
  cfg.BindHTTP = general.Text("bind_http");
  cfg.BindHTTPAdditional = general.List("bind_http_additional");
  cfg.BindHTTPS = general.Text("bind_https");
  cfg.BindHTTPSAdditional = general.List("bind_https_additional");
  cfg.Interface = general.Text("interface");
  cfg.PreferredVersion = general.Text("preferred_version");
}

// Public addresses: configured, or discovered unless the raw preference
// text excludes the family. The comparison is on the raw text on purpose:
// only the exact spelling skips discovery. Returns false when start-up must
// end because neither address is known.
bool learnPublicAddresses(const conf::Tree& general, conf::Config& cfg, const log::Logger& logger) {
  if (cfg.PreferredVersion != "ipv6only") {
    cfg.PublicIPv4 = general.Text("public_ipv4");
    if (!cfg.PublicIPv4.empty()) {
      VG_INFO(logger, fmt::format("public IPv4 (manually provided): {}", cfg.PublicIPv4));
    } else {
      auto ip = net::GetPublicIPv4();
      if (!ip)
        VG_FATAL(logger,
                 fmt::format("failed to get public IPv4, while ipv4 is enabled in preferred_version: {}",
                             ip.error().Message()));
      cfg.PublicIPv4 = *ip;
      VG_INFO(logger, fmt::format("public IPv4 (automatically determined): {}", cfg.PublicIPv4));
    }
  }
  if (cfg.PreferredVersion != "ipv4only") {
    cfg.PublicIPv6 = general.Text("public_ipv6");
    if (!cfg.PublicIPv6.empty()) {
      VG_INFO(logger, fmt::format("public IPv6 (manually provided): {}", cfg.PublicIPv6));
    } else {
      auto ip = net::GetPublicIPv6();
      if (!ip)
        VG_FATAL(logger,
                 fmt::format("failed to get public IPv6, while ipv6 is enabled in preferred_version: {}",
                             ip.error().Message()));
      cfg.PublicIPv6 = *ip;
      VG_INFO(logger, fmt::format("public IPv6 (automatically determined): {}", cfg.PublicIPv6));
    }
  }
  if (cfg.PublicIPv4.empty() && cfg.PublicIPv6.empty()) {
    VG_ERROR(
        logger,
        "Could not automatically determine any public IP. you should provide it manually using --publicIPv4 "
        "or --publicIPv6 or both.");
    VG_ERROR(logger,
             "if your environment is single-stack, you can use --preferredVersion to specify the version as "
             "ipv4only or ipv6only.");
    return false;
  }
  return true;
}

void readEndpointsAndChecks(const conf::Tree& general, conf::Config& cfg) {
  cfg.BindPrometheus = general.Text("bind_prometheus");
  cfg.BindPprof = general.Text("bind_pprof");
  cfg.TaskLeakInterval = general.Duration("task_leak_interval");
  cfg.AllowConnToLocal = general.Bool("allow_conn_to_local");
}

// ---- Start-up: outbound source addresses ------------------------------------

// The addresses of the configured interface become the candidates for the
// source address of outbound connections.
void addInterfaceSourceAddresses(conf::Config& cfg, const log::Logger& logger) {
  if (cfg.Interface.empty()) return;
  VG_INFO(logger, fmt::format("Using interface {}", cfg.Interface));
  if (auto found = net::FindInterface(cfg.Interface); !found)
    VG_FATAL(logger, fmt::format("failed to find interface {}", cfg.Interface), log::err(found.error()));
  auto addresses = net::InterfaceAddresses(cfg.Interface);
  if (!addresses)
    VG_FATAL(logger, fmt::format("failed to get addresses for interface {}", cfg.Interface),
             log::err(addresses.error()));

  int v4 = 0, v6 = 0;
  for (const std::string& text : *addresses) {
    std::string bare = text.substr(0, text.find('/'));
    auto ip = net::IP::Parse(bare);
    if (!ip) {
      VG_WARN(logger,
              fmt::format("failed to parse address {}: ParseAddr(\"{}\"): unable to parse IP", text, bare));
      continue;
    }
    cfg.SourceAddr.push_back(*ip);
    // An IPv4-mapped IPv6 address counts as IPv6.
    if (ip->Is4())
      ++v4;
    else
      ++v6;
  }
  VG_INFO(logger,
          fmt::format("Added {} IPv4 and {} IPv6 source addresses from interface {}", v4, v6, cfg.Interface));
}

// DNS over TLS and QUIC need a certificate: when one of them is bound and
// neither certificate nor key is configured, a self-signed pair is made in
// the temporary directory before validation, so those listeners work out of
// the box instead of failing validation.
void ensureDNSCertificate(conf::Config& cfg, const log::Logger& logger) {
  if (cfg.BindDNSOverTLS.empty() && cfg.BindDNSOverQuic.empty()) return;
  if (!cfg.TLSCert.empty() || !cfg.TLSKey.empty()) return;
  VG_INFO(logger, "certificate was not provided, generating a self signed cert in temp directory");
  std::string dir = TempDirectory();
  // The first 16 characters of a random UUID name the pair's files.
  std::string host = net::RandomUUID().substr(0, 16);
  auto pair = net::GenerateSelfSignedCertKeyWithFixtures(host, {}, {}, dir);
  if (!pair) VG_FATAL(logger, "failed to generate self-signed certificate", log::err(pair.error()));
  cfg.TLSCert = net::FixturePath(dir, host, ".crt");
  cfg.TLSKey = net::FixturePath(dir, host, ".key");
}

// "[a b c]", the way listener lists are logged.
std::string bracketList(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

// Expands the HTTP and HTTPS bind addresses with their extra ports; false ends start-up.
bool expandListeners(conf::Config& cfg, const log::Logger& logger) {
  if (auto ok = conf::SetBindHTTPListeners(cfg, logger); !ok) {
    VG_ERROR(logger, fmt::format("error setting up HTTP listeners: {}", ok.error().Message()));
    return false;
  }
  VG_INFO(logger, fmt::format("HTTP listeners: {}", bracketList(cfg.BindHTTPListeners)));
  if (auto ok = conf::SetBindHTTPSListeners(cfg, logger); !ok) {
    VG_ERROR(logger, fmt::format("error setting up HTTPS listeners: {}", ok.error().Message()));
    return false;
  }
  VG_INFO(logger, fmt::format("HTTPS listeners: {}", bracketList(cfg.BindHTTPSListeners)));
  return true;
}

// The whole settings record, complete before any event loop starts: the
// `general` keys, the public addresses, the certificate pair, the checks,
// the outbound interface's addresses and the expanded listener addresses.
// None when start-up must end.
std::optional<conf::Config> readSettings(const conf::Tree& general, const log::Logger& logger) {
  conf::Config cfg;
  readGeneral(general, cfg);
  if (!learnPublicAddresses(general, cfg, logger)) return std::nullopt;
  readEndpointsAndChecks(general, cfg);
  ensureDNSCertificate(cfg, logger);
  if (auto valid = cfg.Validate(); !valid)
    VG_FATAL(logger, fmt::format("configuration validation failed: {}", valid.error().Message()));
  addInterfaceSourceAddresses(cfg, logger);
  if (!expandListeners(cfg, logger)) return std::nullopt;
  return cfg;
}

// ---- Services ---------------------------------------------------------------

// Starts every enabled access-control list into the service's chain; false ends start-up.
bool startACLs(const conf::Tree& tree, service::Service& service, const log::Logger& logger) {
  acl::StartResult started = acl::StartACLs(logger, tree);
  service.ACL = std::move(started.chain);
  if (started.error) {
    VG_ERROR(logger, fmt::format("failed to start ACLs: {}", started.error->Message()));
    return false;
  }
  return true;
}

// Registers the six counters into the service record and, when an address is
// bound, starts the once-a-second bridge and the metrics endpoint.
void startMetrics(const net::Loops& loops, service::Service& service, const log::Logger& logger) {
  service.ReceivedDNS = metrics::GetOrRegisterCounter(metrics::kDNSRequestsReceived);
  service.ProxiedDNS = metrics::GetOrRegisterCounter(metrics::kDNSRequestsProxied);
  service.ReceivedHTTP = metrics::GetOrRegisterCounter(metrics::kHTTPRequestsReceived);
  service.ProxiedHTTP = metrics::GetOrRegisterCounter(metrics::kHTTPRequestsProxied);
  service.ReceivedHTTPS = metrics::GetOrRegisterCounter(metrics::kHTTPSRequestsReceived);
  service.ProxiedHTTPS = metrics::GetOrRegisterCounter(metrics::kHTTPSRequestsProxied);
  const conf::Config& cfg = service.Config;
  if (!cfg.BindPrometheus.empty())
    metrics::StartPrometheus(loops, cfg.BindPrometheus, cfg.PublicIPv4, logger);
}

// The outbound dialer, then the upstream resolver that may use it; false ends start-up.
bool setUpOutbound(service::Service& service, const log::Logger& logger) {
  auto dialer = conf::NewDialer(service.Config, logger);
  if (!dialer) {
    VG_ERROR(logger, fmt::format("error setting up dialer: {}", dialer.error().Message()));
    return false;
  }
  service.Dialer = std::move(*dialer);
  auto client = dns::NewDNSClientFromConfig(service.Config, logger);
  if (!client) {
    VG_ERROR(logger, fmt::format("error setting up DNS client: {}", client.error().Message()));
    return false;
  }
  service.DNSClient = std::move(*client);
  return true;
}

// One relay per HTTP and HTTPS listen address, then the DNS listeners. None
// is waited for: a listener that cannot open ends the process itself.
void startServices(const net::Loops& loops, const service::Service& service, const log::Logger& logger) {
  for (const std::string& address : service.Config.BindHTTPListeners)
    httpproxy::RunHTTP(loops, service, address, logger);
  for (const std::string& address : service.Config.BindHTTPSListeners)
    https::RunHTTPS(loops, service, address, logger);
  dns::RunDNS(loops, service, logger);
}

// ---- Readiness for the service manager -----------------------------------------

// Tells the service manager (systemd, Type=notify) that the service is up.
// The DNS listeners and the relays have bound and listened before their
// Run calls returned (one that cannot ends the process), so the kernel
// queues their clients already; the management endpoints open on the event
// loop, so they are waited for, with a bound. Outside systemd (no
// NOTIFY_SOCKET) nothing is probed or sent.
void notifyReady(const conf::Config& cfg) {
  const char* socketPath = std::getenv("NOTIFY_SOCKET");
  if (socketPath == nullptr || *socketPath == '\0') return;
  std::string status = "serving";
  for (const std::string* endpoint : {&cfg.BindPrometheus, &cfg.BindPprof}) {
    if (!endpoint->empty() && !net::AcceptsWithin(*endpoint, std::chrono::seconds(5)))
      status += fmt::format("; {} not accepting", *endpoint);
  }
  sd_notify(0, fmt::format("READY=1\nSTATUS={}", status).c_str());
}

// ---- Running and stopping ---------------------------------------------------

const char* signalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "unknown signal";
  }
}

// Blocks until the first SIGINT or SIGTERM. The signal set stays subscribed
// afterwards, so later signals are caught and ignored instead of killing the
// process during the shutdown.
int waitForFirstSignal(asio::io_context& signalContext, asio::signal_set& signals) {
  int received = 0;
  signals.async_wait([&](const boost::system::error_code& ec, int signo) {
    if (!ec) received = signo;
  });
  signalContext.run();
  return received;
}

void shutdown(int signo, const service::Service& service, diag::CancelSignal& cancel,
              const log::Logger& logger) {
  VG_INFO(logger, fmt::format("received signal {}, shutting down gracefully...", signalName(signo)));
  sd_notify(0, "STOPPING=1");
  cancel.Fire();                                      // the leak watcher ends
  for (const auto& list : service.ACL) list->Stop();  // in chain order, each until its loader has ended
  VG_INFO(logger, "ACL refresh tasks stopped");
  // Listeners and open relays are not closed one by one: they get this grace
  // period and end with the process.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  VG_INFO(logger, "shutdown complete");
}

// ---- Start-up in order ------------------------------------------------------

// Runs a function when the scope ends by returning (not on a fatal exit,
// which leaves through _exit).
struct AtReturn {
  std::function<void()> fn;
  ~AtReturn() {
    if (fn) fn();
  }
};

int runService(const CommandLine& cl, char** argv, const log::Logger& logger) {
  // The profiling mode records from here on; its stopper runs last.
  AtReturn profileStopper{diag::enableProfile(cl.prof, argv, logger)};

  auto tree = conf::BuildTree(cl.config, environ);
  if (!tree) {
    fmt::print(stderr, "{}\n", tree.error().Message());
    return 1;
  }
  VG_INFO(logger, fmt::format("starting veilgate. version {}, commit {}", VG_VERSION, VG_COMMIT));

  const conf::Tree general = tree->Sub("general");
  // Components and libraries that write plain lines do so through
  // log::WritePlain, which already feeds the process logger.
  log::SetLevelFromConfig(general.Text("log_level"));

  auto settings = readSettings(general, logger);
  if (!settings) return 0;
  const conf::Config cfg = std::move(*settings);
  // The live objects: filled below, each before the first task that reads it starts.
  service::Service service{cfg};

  // The service tasks run on these event loops (one per core) from here on.
  const net::DescriptorBudget budget = net::RaiseOpenFileLimit();
  VG_INFO(logger,
          fmt::format("open file limit {} (hard {}): up to {} upstream queries in flight, {} connections "
                      "per DNS stream listener",
                      budget.limit, budget.hard, budget.upstreamQueries, budget.streamConnections));
  net::Runtime runtime;
  runtime.Start();

  if (!startACLs(*tree, service, logger)) return 0;
  startMetrics(runtime.GetLoops(), service, logger);
  auto cancel = std::make_shared<diag::CancelSignal>();
  AtReturn fireCancel{[cancel] { cancel->Fire(); }};
  // A low-traffic endpoint and a watcher: both on the first loop.
  diag::StartDiagnostics(runtime.GetLoops()[0], {cfg.BindPprof, cfg.TaskLeakInterval, cl.prof}, cancel,
                         logger);

  if (!setUpOutbound(service, logger)) return 0;
  startServices(runtime.GetLoops(), service, logger);
  notifyReady(cfg);

  asio::io_context signalContext;
  asio::signal_set signals(signalContext, SIGINT, SIGTERM);
  int signo = waitForFirstSignal(signalContext, signals);
  shutdown(signo, service, *cancel, logger);
  runtime.Stop();
  return 0;
}

}  // namespace
}  // namespace veilgate

int main(int argc, char** argv) {
  using namespace veilgate;
  log::SetColorFromEnvironment();
  // The registry of list kinds and the DNS-over-QUIC gauges exist from
  // program start, whatever the configuration enables.
  acl::RegisterBuiltinKinds();
  // Every task the spawn helper starts is registered, whatever the
  // configuration: the diagnostics can then describe all of them.
  diag::RegisterTasksAtSpawn();
  (void)metrics::DoQMetrics();
  log::Logger logger;
  auto cl = parseCommandLine(argc, argv, logger);
  if (!cl) return 0;
  return runService(*cl, argv, logger);
}
