#include "dns/run_dns.h"

#include <fmt/format.h>

#include "dns/handler.h"
#include "doq/server.h"
#include "net/budget.h"
#include "net/spawn.h"
#include "quic/tls.h"

namespace veilgate::dns {

void RunDNS(const net::Loops& io, const service::Service& service, const log::Logger& logger) {
  const conf::Config& config = service.Config;
  const log::Logger dnsLog = logger.With("service", "dns");
  // One handler for every listener and every name.
  auto handler = std::make_shared<const Handler>(service, dnsLog);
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

  // DNS over QUIC starts last, after the other listeners are serving; it
  // reaches the question handling through the UDP listener above.
  if (!config.BindDNSOverQuic.empty()) {
    auto cert = quic::Credentials::LoadServer(config.TLSCert, config.TLSKey);
    if (!cert) VG_FATAL(dnsLog, "failed to load TLS cert for DNS-over-QUIC", log::err(cert.error()));
    // One server per loop, each with its own socket on the address.
    auto servers = doq::Server::NewGroup(io, config.BindDNSOverQuic, std::move(*cert), config.BindDNSOverUDP,
                                         /*allProtocols=*/true);
    if (!servers) VG_FATAL(dnsLog, "failed to create DNS-over-QUIC server", log::err(servers.error()));
    VG_INFO(dnsLog, fmt::format("starting quic listener {}", config.BindDNSOverQuic));
    // Each task owns its server: nothing else keeps it.
    auto serve = [](auto server) -> boost::asio::awaitable<void> { co_await server->Listen(); };
    for (size_t i = 0; i < servers->size(); ++i)
      net::Spawn(io[i], "dns quic listener", serve(std::move((*servers)[i])), dnsLog);
  }
}

}  // namespace veilgate::dns
