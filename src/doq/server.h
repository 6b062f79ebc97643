// The DNS-over-QUIC server: terminates QUIC and TLS, takes one query from
// each stream a client opens, forwards it as plain DNS over UDP to the
// upstream (the service's own UDP listener) and writes the reply back on the
// same stream. It writes no log records; it counts in its three gauges.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "doq/framing.h"
#include "doq/udp_hop.h"
#include "quic/endpoint.h"

namespace veilgate::net {
class Loops;
}

namespace veilgate::doq {

// What the server offers by ALPN, in order of preference: the full list
// when New's protocol-list switch is on, else the first alone.
std::vector<std::string> ALPNProtocols(bool allProtocols);

struct Options {
  quic::ServerOptions quic;
  // How long the upstream has for each reply.
  std::chrono::milliseconds upstreamTimeout{4000};
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // The UDP DNS server each query goes to (host:port).
  std::string Upstream;
  std::shared_ptr<quic::ServerEndpoint> Listener;

  // Starts listening for QUIC on `listen`; fails with "could not start QUIC
  // listener: ..." when the socket cannot be opened.
  static Result<std::shared_ptr<Server>> New(boost::asio::io_context& loop, std::string_view listen,
                                             std::shared_ptr<quic::Credentials> cert, std::string upstream,
                                             bool allProtocols, Options options = {});
  // One server per loop, sharing `listen` (see quic::ServerEndpoint::OpenGroup):
  // each serves the connections whose packets its loop's socket receives.
  static Result<std::vector<std::shared_ptr<Server>>> NewGroup(const net::Loops& loops,
                                                               std::string_view listen,
                                                               std::shared_ptr<quic::Credentials> cert,
                                                               std::string upstream, bool allProtocols,
                                                               Options options = {});

  // Serves until the listener can no longer accept. Spawn it on any
  // executor; the work runs on the listener's loop. The caller keeps the
  // server alive until it returns.
  boost::asio::awaitable<void> Listen();

  // Forwards one query to the upstream over the shared hop; the reply (at
  // most 4096 bytes, decodable) or the all-zero header goes back on
  // `stream` when it comes.
  void sendUDPDNSMsg(const std::shared_ptr<quic::Connection>& conn, int64_t stream, std::span<uint8_t> query,
                     Framing framing);

 private:
  class Session;
  Server() = default;
  static std::shared_ptr<Server> around(std::shared_ptr<quic::ServerEndpoint> listener,
                                        const std::string& upstream, const Options& options);

  void handleDoQSession(const std::shared_ptr<quic::Connection>& conn);
  void handleStream(quic::Connection& conn, int64_t stream, std::vector<uint8_t> data, Framing framing);
  // The hop's answer for one query: its reply datagram or the failure.
  void answer(HopTicket& ticket, Result<std::span<uint8_t>> reply);

  Options options_;
  std::optional<boost::asio::ip::udp::endpoint> upstream_;
  std::shared_ptr<UDPHop> hop_;
  bool batchOpen_ = false;  // replies being delivered hold the listener's batch
  std::unordered_map<quic::Connection*, std::unique_ptr<Session>> sessions_;
};

}  // namespace veilgate::doq
