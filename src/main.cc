// veilgate: the command line, start-up in its fixed order, and the graceful
// shutdown on SIGINT or SIGTERM.
//
// Start-up fills the one Config record before any service task exists, so
// the tasks read it without locks. Failures end the process in one of three
// ways: a fatal message (status 1), an error message that ends start-up
// (status 0, nothing further started), or an unreadable configuration file
// (its error on standard error, status 1, before anything is logged).
#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <bit>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "acl/acl.h"
#include "acl/kinds.h"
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
#include "net/budget.h"
#include "net/ip.h"
#include "net/publicip.h"
#include "net/runtime.h"
#include "net/selfsigned.h"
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

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

int prefixLength(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const uint8_t* b = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += std::popcount(b[i]);
  return bits;
}

// The addresses of one interface as "address/prefix" texts, in the order
// the system lists them. IPv4 addresses with a label ("eth0:1") belong to
// their interface too.
Result<std::vector<std::string>> interfaceAddresses(const std::string& name) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Failf("route ip+net: {}", errnoText(errno));
  std::vector<std::string> out;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_name == nullptr) continue;
    std::string_view ifName(ifa->ifa_name);
    if (ifName != name &&
        !(ifName.starts_with(name) && ifName.size() > name.size() && ifName[name.size()] == ':'))
      continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (ifa->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr, text, sizeof text);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr, text,
                sizeof text);
    } else {
      continue;
    }
    out.push_back(fmt::format("{}/{}", text, prefixLength(ifa->ifa_netmask)));
  }
  ::freeifaddrs(list);
  return out;
}

// The addresses of the configured interface become the candidates for the
// source address of outbound connections.
void addInterfaceSourceAddresses(conf::Config& cfg, const log::Logger& logger) {
  if (cfg.Interface.empty()) return;
  VG_INFO(logger, fmt::format("Using interface {}", cfg.Interface));
  if (::if_nametoindex(cfg.Interface.c_str()) == 0) {
    int err = errno;
    Error why(err == ENODEV || err == ENXIO ? "route ip+net: no such network interface"
                                            : "route ip+net: " + errnoText(err));
    VG_FATAL(logger, fmt::format("failed to find interface {}", cfg.Interface), log::err(why));
  }
  auto addresses = interfaceAddresses(cfg.Interface);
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

// The first 16 characters of a random (version 4) UUID in its text form.
std::string randomHostLabel() {
  uint8_t b[16];
  RAND_bytes(b, sizeof b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  std::string uuid = fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}", b[0], b[1], b[2], b[3],
                                 b[4], b[5], b[6], b[7]);
  return uuid.substr(0, 16);
}

// DNS over TLS and QUIC need a certificate: when one of them is bound and
// neither certificate nor key is configured, a self-signed pair is made in
// the temporary directory before validation, so those listeners work out of
// the box instead of failing validation.
void ensureDNSCertificate(conf::Config& cfg, const log::Logger& logger) {
  if (cfg.BindDNSOverTLS.empty() && cfg.BindDNSOverQuic.empty()) return;
  if (!cfg.TLSCert.empty() || !cfg.TLSKey.empty()) return;
  VG_INFO(logger, "certificate was not provided, generating a self signed cert in temp directory");
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = (tmp && *tmp) ? tmp : "/tmp";
  std::string host = randomHostLabel();
  auto pair = net::GenerateSelfSignedCertKeyWithFixtures(host, {}, {}, dir);
  if (!pair) VG_FATAL(logger, "failed to generate self-signed certificate", log::err(pair.error()));
  cfg.TLSCert = net::FixturePath(dir, host, ".crt");
  cfg.TLSKey = net::FixturePath(dir, host, ".key");
}

// ---- Services ---------------------------------------------------------------

// Starts every enabled access-control list into cfg.ACL; false ends start-up.
bool startACLs(const conf::Tree& tree, conf::Config& cfg, const log::Logger& logger) {
  acl::StartResult started = acl::StartACLs(logger, tree);
  cfg.ACL = std::move(started.chain);
  if (started.error) {
    VG_ERROR(logger, fmt::format("failed to start ACLs: {}", started.error->Message()));
    return false;
  }
  return true;
}

// Registers the six counters into the record and, when an address is bound,
// starts the once-a-second bridge and the metrics endpoint.
void startMetrics(const net::Loops& loops, conf::Config& cfg, const log::Logger& logger) {
  cfg.ReceivedDNS = metrics::GetOrRegisterCounter(metrics::kDNSRequestsReceived);
  cfg.ProxiedDNS = metrics::GetOrRegisterCounter(metrics::kDNSRequestsProxied);
  cfg.ReceivedHTTP = metrics::GetOrRegisterCounter(metrics::kHTTPRequestsReceived);
  cfg.ProxiedHTTP = metrics::GetOrRegisterCounter(metrics::kHTTPRequestsProxied);
  cfg.ReceivedHTTPS = metrics::GetOrRegisterCounter(metrics::kHTTPSRequestsReceived);
  cfg.ProxiedHTTPS = metrics::GetOrRegisterCounter(metrics::kHTTPSRequestsProxied);
  if (!cfg.BindPrometheus.empty())
    metrics::StartPrometheus(loops, cfg.BindPrometheus, cfg.PublicIPv4, logger);
}

// The outbound dialer, then the upstream resolver that may use it; false ends start-up.
bool setUpOutbound(conf::Config& cfg, const log::Logger& logger) {
  if (auto ok = conf::SetDialer(cfg, logger); !ok) {
    VG_ERROR(logger, fmt::format("error setting up dialer: {}", ok.error().Message()));
    return false;
  }
  if (auto ok = dns::SetDNSClient(cfg, logger); !ok) {
    VG_ERROR(logger, fmt::format("error setting up DNS client: {}", ok.error().Message()));
    return false;
  }
  return true;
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

// One relay per HTTP and HTTPS listen address, then the DNS listeners. None
// is waited for: a listener that cannot open ends the process itself.
void startServices(const net::Loops& loops, const conf::Config& cfg, const log::Logger& logger) {
  for (const std::string& address : cfg.BindHTTPListeners) httpproxy::RunHTTP(loops, cfg, address, logger);
  for (const std::string& address : cfg.BindHTTPSListeners) https::RunHTTPS(loops, cfg, address, logger);
  dns::RunDNS(loops, cfg, logger);
}

// ---- Readiness for the service manager -----------------------------------------

// True once a TCP connection to `address` (host:port; a wildcard or empty
// host is reached through loopback) is accepted within `budget`.
bool acceptsWithin(const std::string& address, std::chrono::milliseconds budget) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return false;
  std::string host = hp->host;
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), hp->port.c_str(), &hints, &found) != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + budget;
  bool accepted = false;
  while (!accepted && std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (::connect(fd, found->ai_addr, found->ai_addrlen) == 0) {
      accepted = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      accepted =
          ::poll(&p, 1, 200) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    ::close(fd);
    if (!accepted) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::freeaddrinfo(found);
  return accepted;
}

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
    if (!endpoint->empty() && !acceptsWithin(*endpoint, std::chrono::seconds(5)))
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

void shutdown(int signo, conf::Config& cfg, diag::CancelSignal& cancel, const log::Logger& logger) {
  VG_INFO(logger, fmt::format("received signal {}, shutting down gracefully...", signalName(signo)));
  sd_notify(0, "STOPPING=1");
  cancel.Fire();                                  // the leak watcher ends
  for (const auto& list : cfg.ACL) list->Stop();  // in chain order, each until its loader has ended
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

  conf::Config cfg;
  readGeneral(general, cfg);
  if (!learnPublicAddresses(general, cfg, logger)) return 0;
  readEndpointsAndChecks(general, cfg);
  ensureDNSCertificate(cfg, logger);
  if (auto valid = cfg.Validate(); !valid)
    VG_FATAL(logger, fmt::format("configuration validation failed: {}", valid.error().Message()));

  // The service tasks run on these event loops (one per core) from here on;
  // the record is complete for every field a task reads before that task is
  // started.
  const net::DescriptorBudget budget = net::RaiseOpenFileLimit();
  VG_INFO(logger,
          fmt::format("open file limit {} (hard {}): up to {} upstream queries in flight, {} connections "
                      "per DNS stream listener",
                      budget.limit, budget.hard, budget.upstreamQueries, budget.streamConnections));
  net::Runtime runtime;
  runtime.Start();

  if (!startACLs(*tree, cfg, logger)) return 0;
  startMetrics(runtime.GetLoops(), cfg, logger);
  auto cancel = std::make_shared<diag::CancelSignal>();
  AtReturn fireCancel{[cancel] { cancel->Fire(); }};
  // A low-traffic endpoint and a watcher: both on the first loop.
  diag::StartDiagnostics(runtime.GetLoops()[0], {cfg.BindPprof, cfg.TaskLeakInterval, cl.prof}, cancel,
                         logger);

  addInterfaceSourceAddresses(cfg, logger);
  if (!setUpOutbound(cfg, logger)) return 0;
  if (!expandListeners(cfg, logger)) return 0;
  startServices(runtime.GetLoops(), cfg, logger);
  notifyReady(cfg);

  asio::io_context signalContext;
  asio::signal_set signals(signalContext, SIGINT, SIGTERM);
  int signo = waitForFirstSignal(signalContext, signals);
  shutdown(signo, cfg, *cancel, logger);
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
