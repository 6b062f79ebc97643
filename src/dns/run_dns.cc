#include "dns/run_dns.h"

#include <fmt/format.h>

#include "dns/handler.h"
#include "net/budget.h"

namespace veilgate::dns {

void RunDNS(const net::Loops& io, const conf::Config& config, const log::Logger& logger) {
  const log::Logger dnsLog = logger.With("service", "dns");
  // One handler for every listener and every name.
  auto handler = std::make_shared<const Handler>(config, dnsLog);
  // Connections of each stream listener are capped from the descriptor budget.
  const StreamOptions stream{.maxConnections = net::Budget().streamConnections};

  if (!config.BindDNSOverUDP.empty()) {
    VG_INFO(dnsLog, fmt::format("started udp dns on {}", config.BindDNSOverUDP));
    if (auto bound = ServeUDP(io, handler, config.BindDNSOverUDP); !bound)
      VG_FATAL(dnsLog, fmt::format("failed to start udp dns server: {}", bound.error().Message()));
  }

  if (!config.BindDNSOverTCP.empty()) {
    VG_INFO(dnsLog, fmt::format("started tcp dns on {}", config.BindDNSOverTCP));
    if (auto bound = ServeTCP(io, handler, config.BindDNSOverTCP, stream); !bound)
      VG_FATAL(dnsLog,
               fmt::format("failed to start server: {}\nyou can run the following command to pinpoint "
                           "which process is listening on your bind\nsudo ss -pltun",
                           config.BindDNSOverTCP));
  }

  if (!config.BindDNSOverTLS.empty()) {
    auto tls = LoadDoTConfig(config.TLSCert, config.TLSKey);
    if (!tls)
      VG_FATAL(dnsLog, fmt::format("failed to load TLS cert for DNS-over-TLS: {}", tls.error().Message()));
    VG_INFO(dnsLog, fmt::format("started dot dns on {}", config.BindDNSOverTLS));
    if (auto bound = ServeTLS(io, handler, config.BindDNSOverTLS, std::move(*tls), stream); !bound)
      VG_FATAL(dnsLog, "failed to start DNS-over-TLS server", log::err(bound.error()));
  }

  // DNS over QUIC starts here, after the other listeners are serving: load
  // the key pair from TLSCert/TLSKey ("failed to load TLS cert for
  // DNS-over-QUIC"), create the DoQ server on BindDNSOverQuic forwarding to
  // BindDNSOverUDP with the full ALPN list ("failed to create DNS-over-QUIC
  // server"), log "starting quic listener %s" and start its Listen task.
}

}  // namespace veilgate::dns
