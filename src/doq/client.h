// A DNS-over-QUIC client: one connection to one server, reused for any
// number of concurrent queries (a stream each), made again when the server
// closed it or it went idle. Messages are framed as the agreed ALPN says.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "doq/framing.h"
#include "quic/endpoint.h"

namespace veilgate::doq {

struct ClientOptions {
  std::string endpoint;    // host:port; the port is 853 when missing
  std::string serverName;  // TLS name presented and checked
  std::optional<boost::asio::ip::address> source;
  bool skipVerify = false;
  std::vector<std::string> alpn{"doq"};
  // One exchange, from the call until the reply, connecting included.
  std::chrono::milliseconds timeout{5000};
  quic::Limits limits{.streamData = 65537,
                      .streams = 0,
                      .connectionData = 1 << 20,
                      .idleTimeout = std::chrono::milliseconds(30000),
                      .handshakeTimeout = std::chrono::milliseconds(5000)};
};

class Client : public quic::ConnectionEvents, public std::enable_shared_from_this<Client> {
 public:
  static Result<std::shared_ptr<Client>> New(boost::asio::any_io_executor ex, ClientOptions options);
  // Destroy on the client's strand or with the event loop stopped.
  ~Client() override;

  // Sends one DNS message and returns the reply message (frame removed).
  // Safe from any thread; `message` must stay valid until it completes.
  boost::asio::awaitable<Result<std::vector<uint8_t>>> Exchange(std::span<const uint8_t> message);

  // The protocol of the current connection (empty before one is up).
  std::string Alpn() const { return alpn_; }

  void OnHandshakeDone(quic::Connection&) override;
  void OnStreamEnd(quic::Connection& conn, int64_t stream, std::vector<uint8_t> data, bool reset) override;
  void OnStreamsAvailable(quic::Connection&) override;
  void OnClosed(quic::Connection& conn) override;

 private:
  struct Pending {
    boost::asio::steady_timer* wake = nullptr;
    std::optional<Result<std::vector<uint8_t>>> result;
  };

  explicit Client(boost::asio::any_io_executor strand, ClientOptions options);
  boost::asio::awaitable<Result<std::vector<uint8_t>>> exchange(std::vector<uint8_t> message);
  boost::asio::awaitable<Result<quic::Connection*>> ready(std::chrono::steady_clock::time_point deadline);
  boost::asio::awaitable<Result<boost::asio::ip::udp::endpoint>> remote();
  boost::asio::awaitable<void> waitChange(std::chrono::steady_clock::time_point deadline);
  void notify();

  boost::asio::any_io_executor strand_;
  ClientOptions options_;
  std::shared_ptr<quic::Credentials> cred_;
  std::shared_ptr<quic::ClientEndpoint> ep_;
  std::unordered_map<int64_t, Pending*> pending_;
  boost::asio::steady_timer changed_;  // cancelled whenever the connection's state moves
  std::string alpn_;
  std::string lastClose_;
};

}  // namespace veilgate::doq
