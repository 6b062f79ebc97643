#include "dns/run_dns.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "dns/handler.h"
#include "dns/server_common.h"
#include "doq/server.h"
#include "quic/tls.h"

namespace veilgate::dns {

void RunDNS(boost::asio::io_context& io, const conf::Config& config, const log::Logger& logger) {
  const log::Logger dnsLog = logger.With("service", "dns");
  // One handler for every listener and every name.
  auto handler = std::make_shared<const Handler>(config, dnsLog);

  if (!config.BindDNSOverUDP.empty()) {
    VG_INFO(dnsLog, fmt::format("started udp dns on {}", config.BindDNSOverUDP));
    if (auto bound = ServeUDP(io, handler, config.BindDNSOverUDP); !bound)
      VG_FATAL(dnsLog, fmt::format("failed to start udp dns server: {}", bound.error().Message()));
  }

  if (!config.BindDNSOverTCP.empty()) {
    VG_INFO(dnsLog, fmt::format("started tcp dns on {}", config.BindDNSOverTCP));
    if (auto bound = ServeTCP(io, handler, config.BindDNSOverTCP); !bound)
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
    if (auto bound = ServeTLS(io, handler, config.BindDNSOverTLS, std::move(*tls)); !bound)
      VG_FATAL(dnsLog, "failed to start DNS-over-TLS server", log::err(bound.error()));
  }

  // DNS over QUIC starts last, after the other listeners are serving; it
  // reaches the question handling through the UDP listener above.
  if (!config.BindDNSOverQuic.empty()) {
    auto cert = quic::Credentials::LoadServer(config.TLSCert, config.TLSKey);
    if (!cert) VG_FATAL(dnsLog, "failed to load TLS cert for DNS-over-QUIC", log::err(cert.error()));
    auto server = doq::Server::New(io.get_executor(), config.BindDNSOverQuic, std::move(*cert),
                                   config.BindDNSOverUDP, /*allProtocols=*/true);
    if (!server) VG_FATAL(dnsLog, "failed to create DNS-over-QUIC server", log::err(server.error()));
    VG_INFO(dnsLog, fmt::format("starting quic listener {}", config.BindDNSOverQuic));
    // The task owns the server: nothing else keeps it.
    auto serve = [server = std::move(*server)]() -> boost::asio::awaitable<void> { co_await server->Listen(); };
    boost::asio::co_spawn(io, std::move(serve), [dnsLog](std::exception_ptr e) {
      if (e) server::LogEscaped(dnsLog, "DNS-over-QUIC listener failed", e);
    });
  }
}

}  // namespace veilgate::dns
