// The UDP side of QUIC: a socket on a strand, the packet loop that reads
// datagrams in batches, and the send path every connection of the socket
// uses. ServerEndpoint adds the connection table, version negotiation,
// stateless reset and Retry; ClientEndpoint carries one outgoing connection.
#pragma once

#include <sys/socket.h>

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "quic/connection.h"
#include "quic/tls.h"

namespace veilgate::net {
class Loops;
}

namespace veilgate::quic {

// An outgoing packet's room: above the largest packet ngtcp2 writes.
inline constexpr size_t kMaxPacket = 1500;

class Endpoint : public ConnectionOwner {
 public:
  // `sendBatch`: packets queued before they leave in one sendmmsg(2).
  Endpoint(boost::asio::any_io_executor strand, unsigned sendBatch);
  ~Endpoint() override;

  void SendPacket(const ngtcp2_path& path, std::span<const uint8_t> packet) override;
  std::span<uint8_t> PacketBuffer() override;
  void SendQueued() override;
  bool Batching() const override { return batching_ > 0; }
  void MarkDirty(std::shared_ptr<Connection> c) override { dirty_.push_back(std::move(c)); }
  std::span<const uint8_t> StaticSecret() const override { return secret_; }

  // Opens a batch (they nest); its end flushes the connections that waited
  // and sends every queued packet. For work on the endpoint's executor that
  // produces writes for many streams at once.
  void BeginBatch() { ++batching_; }
  void EndBatch();

  // Everything of the endpoint and its connections runs here: a strand, or
  // an executor that runs on one thread.
  const boost::asio::any_io_executor& Strand() const { return strand_; }
  boost::asio::ip::udp::endpoint LocalEndpoint() const;
  // Datagrams dropped because the kernel's send buffer was full.
  uint64_t SendDrops() const { return sendDrops_; }

 protected:
  // Reads datagrams until the socket fails or closes, handing each to
  // onDatagram with the address it was sent to; runs on the strand.
  boost::asio::awaitable<Status> packetLoop();
  virtual void onDatagram(const SockAddr& local, const SockAddr& remote, std::span<const uint8_t> data) = 0;
  // A socket bound to every address learns each datagram's destination and
  // answers from it, so a client sees its reply come from the address it
  // wrote to.
  void enablePacketInfo();

  // Sends the queued packets at once.
  void sendBatch();
  // Lets go of connections waiting for a batch's end (the endpoint closes).
  void forgetDirty() { dirty_.clear(); }

  boost::asio::any_io_executor strand_;
  boost::asio::ip::udp::socket socket_;
  SockAddr local_;
  bool connected_ = false;   // the socket has one peer: packets carry no address
  bool packetInfo_ = false;  // bound to every address: source chosen per packet
  std::array<uint8_t, 32> secret_{};
  uint64_t sendDrops_ = 0;

 private:
  // The send queue, allocated once: packet slots, their addresses, headers.
  const unsigned sendBatch_;
  std::vector<uint8_t> sendSlots_;
  std::vector<sockaddr_storage> sendTo_;
  std::vector<std::array<uint8_t, 64>> sendControl_;
  std::vector<mmsghdr> sendMsgs_;
  std::vector<iovec> sendIov_;
  unsigned queued_ = 0;
  int batching_ = 0;
  std::vector<std::shared_ptr<Connection>> dirty_, flushing_;
};

// Makes the kernel hand each datagram for the SO_REUSEPORT group of `fd`
// (of `sockets` sockets, in the order they were bound) to the socket whose
// index is the first byte of the packet's destination connection ID modulo
// `sockets`.
Status RouteByConnectionID(int fd, size_t sockets);

struct ServerOptions {
  std::vector<std::string> alpn;
  Limits limits;
  // Connections open at once; a client beyond it is refused.
  size_t maxConnections = 10000;
  // Handshakes under way from which on a new client must first prove its
  // address with a Retry round trip (0: always).
  size_t retryAbove = 128;
  // Stateless resets sent per second at most.
  unsigned resetsPerSecond = 1000;
};

class ServerEndpoint final : public Endpoint, public std::enable_shared_from_this<ServerEndpoint> {
 public:
  // Called on the strand for every new connection, before its first packet
  // is read; the callee sets the connection's events.
  using AcceptFn = std::function<void(const std::shared_ptr<Connection>&)>;

  // Opens the UDP socket on `bind` (host:port, the service's listener
  // rule: an empty host is every address). Everything runs on `loop`,
  // which one thread runs.
  static Result<std::shared_ptr<ServerEndpoint>> Open(boost::asio::io_context& loop, std::string_view bind,
                                                      std::shared_ptr<Credentials> cred,
                                                      ServerOptions options);
  // One endpoint per loop of `loops`, each with its own socket on `bind`
  // and its own connection table, run by its loop's one thread. The
  // connection IDs each hands out say which socket their packets go to,
  // and the kernel delivers them there. maxConnections is for the group.
  static Result<std::vector<std::shared_ptr<ServerEndpoint>>> OpenGroup(const net::Loops& loops,
                                                                        std::string_view bind,
                                                                        std::shared_ptr<Credentials> cred,
                                                                        ServerOptions options);

  void SetAcceptor(AcceptFn fn) { accept_ = std::move(fn); }

  // The packet loop; returns when the socket fails.
  boost::asio::awaitable<Status> Run() { return packetLoop(); }
  // The packet entry: one datagram from `remote`, as the loop hands it on.
  void HandleDatagram(const SockAddr& remote, std::span<const uint8_t> data) {
    onDatagram(local_, remote, data);
  }
  // Closes every connection with `appError` and the socket.
  void Shutdown(uint64_t appError);

  size_t ConnectionCount() const { return connections_.size(); }
  size_t TableSize() const { return table_.size(); }

  void AddCid(const ngtcp2_cid& cid, Connection& c) override;
  void RemoveCid(const ngtcp2_cid& cid) override;
  void Closed(Connection& c) override;
  void TagCid(ngtcp2_cid& cid) const override;

 private:
  ServerEndpoint(boost::asio::any_io_executor strand, std::shared_ptr<Credentials> cred,
                 ServerOptions options);
  void onDatagram(const SockAddr& local, const SockAddr& remote, std::span<const uint8_t> data) override;
  void acceptInitial(const ngtcp2_path& path, std::span<const uint8_t> data);
  bool handshakeLoadHigh();
  void sendVersionNegotiation(const ngtcp2_version_cid& vc, const ngtcp2_path& path);
  void sendStatelessReset(const ngtcp2_version_cid& vc, size_t receivedSize, const ngtcp2_path& path);
  void sendRetry(const ngtcp2_pkt_hd& hd, const ngtcp2_path& path);
  void refuse(const ngtcp2_pkt_hd& hd, const ngtcp2_path& path, uint64_t code);
  void sendTo(const ngtcp2_path& path, std::span<const uint8_t> packet);

  std::shared_ptr<Credentials> cred_;
  ServerOptions options_;
  SessionOptions tls_;
  AcceptFn accept_;
  std::unordered_map<CidKey, Connection*, CidHash> table_;
  std::unordered_map<Connection*, std::shared_ptr<Connection>> connections_;
  std::vector<std::weak_ptr<Connection>> handshaking_;
  uint64_t resetSecond_ = 0;
  unsigned resetsThisSecond_ = 0;
  uint8_t tag_ = 0, tags_ = 1;  // this endpoint's socket among its listener's
};

class ClientEndpoint final : public Endpoint, public std::enable_shared_from_this<ClientEndpoint> {
 public:
  // A socket connected to `remote` (from `source` when given) and one
  // connection on it, its packet loop started. Events go to `events`,
  // which must outlive the connection or be detached by OnClosed.
  static Result<std::shared_ptr<ClientEndpoint>> Connect(
      boost::asio::any_io_executor strand, const boost::asio::ip::udp::endpoint& remote,
      const std::optional<boost::asio::ip::address>& source, const Credentials& cred,
      const SessionOptions& tls, const Limits& limits, ConnectionEvents* events);
  Connection& Conn() { return *conn_; }
  void Closed(Connection& c) override;

 private:
  explicit ClientEndpoint(boost::asio::any_io_executor strand) : Endpoint(std::move(strand), 8) {}
  void onDatagram(const SockAddr& local, const SockAddr& remote, std::span<const uint8_t> data) override;

  std::shared_ptr<Connection> conn_;
  SockAddr remote_;
};

}  // namespace veilgate::quic
