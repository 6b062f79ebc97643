// One QUIC connection (either side) on ngtcp2 0.12 with GnuTLS: packets in,
// packets out through its owner, one expiry timer, and streams that carry
// one message each way. Everything here runs on the owning endpoint's
// strand; nothing is thread-safe on its own.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "quic/tls.h"

namespace veilgate::quic {

// ngtcp2's clock: monotonic nanoseconds.
ngtcp2_tstamp Now();

// Fills `out` with random bytes (connection IDs, tokens, secrets).
void RandomBytes(std::span<uint8_t> out);

// A connection ID as a table key.
struct CidKey {
  std::array<uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
  uint8_t size = 0;
  CidKey() = default;
  CidKey(const uint8_t* data, size_t len);
  explicit CidKey(const ngtcp2_cid& cid) : CidKey(cid.data, cid.datalen) {}
  friend bool operator==(const CidKey& a, const CidKey& b) {
    return a.size == b.size && std::equal(a.bytes.begin(), a.bytes.begin() + a.size, b.bytes.begin());
  }
};
struct CidHash {
  size_t operator()(const CidKey& k) const noexcept;
};

// An address as ngtcp2 carries it in a path.
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  const ngtcp2_sockaddr* Get() const { return reinterpret_cast<const ngtcp2_sockaddr*>(&storage); }
  static SockAddr From(const ngtcp2_addr& a);
};

class Connection;

// The endpoint a connection belongs to: it owns the socket, the send buffer
// and (server) the table of connection IDs.
class ConnectionOwner {
 public:
  virtual ~ConnectionOwner() = default;
  // Queues one packet written into PacketBuffer(); queued packets leave
  // together at SendQueued (or when the queue is full).
  // The packet leaves from path.local (where the socket can choose) to
  // path.remote.
  virtual void SendPacket(const ngtcp2_path& path, std::span<const uint8_t> packet) = 0;
  // Room for the next outgoing packet.
  virtual std::span<uint8_t> PacketBuffer() = 0;
  // Sends the queued packets, unless a batch is open: its end sends them.
  virtual void SendQueued() = 0;
  // While a batch is open (a read batch, a batch of replies), connections
  // wait with their writes until its end, so that what a batch produces for
  // one connection leaves in as few packets and system calls as possible.
  virtual bool Batching() const = 0;
  virtual void MarkDirty(std::shared_ptr<Connection> c) = 0;
  virtual void AddCid(const ngtcp2_cid&, Connection&) {}
  virtual void RemoveCid(const ngtcp2_cid&) {}
  // The connection is gone: its IDs must leave the table. Called once.
  virtual void Closed(Connection&) = 0;
  // Key material for stateless reset tokens of this endpoint's IDs.
  virtual std::span<const uint8_t> StaticSecret() const = 0;
  // Marks a fresh random connection ID this endpoint hands out, so that the
  // packets that carry it reach this endpoint's socket (see ServerEndpoint).
  virtual void TagCid(ngtcp2_cid&) const {}
};

// What the application learns from a connection.
class ConnectionEvents {
 public:
  virtual ~ConnectionEvents() = default;
  virtual void OnHandshakeDone(Connection&) {}
  virtual void OnStreamOpen(Connection&, int64_t /*stream*/) {}
  // The peer ended its side of a stream (reset = it aborted it instead);
  // `data` holds every byte that arrived, at most the stream limit.
  virtual void OnStreamEnd(Connection&, int64_t stream, std::vector<uint8_t> data, bool reset) = 0;
  // The stream is closed in both directions and forgotten.
  virtual void OnStreamClose(Connection&, int64_t /*stream*/) {}
  // More streams may be opened (client).
  virtual void OnStreamsAvailable(Connection&) {}
  // The connection has ended; no event follows.
  virtual void OnClosed(Connection&) {}
};

struct Limits {
  // Bytes a peer may send on one stream (one message and its frame).
  uint64_t streamData = 65537;
  // Streams a peer may have open at once.
  uint64_t streams = 128;
  // Bytes a peer may have unconsumed across all streams.
  uint64_t connectionData = 1 << 20;
  std::chrono::milliseconds idleTimeout{5000};
  std::chrono::milliseconds handshakeTimeout{10000};
  // A client that must stay connected while it has nothing to ask pings
  // this often (0: never).
  std::chrono::milliseconds keepAlive{0};
};

struct ServerAccept {
  const ngtcp2_pkt_hd* hd = nullptr;  // the client's first Initial
  ngtcp2_path path{};                 // local and remote address
  const ngtcp2_cid* odcid = nullptr;  // set when the Initial carried a valid Retry token
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  static Result<std::shared_ptr<Connection>> Accept(boost::asio::any_io_executor ex, ConnectionOwner& owner,
                                                    const Credentials& cred, const SessionOptions& tls,
                                                    const Limits& limits, const ServerAccept& accept);
  static Result<std::shared_ptr<Connection>> Connect(boost::asio::any_io_executor ex, ConnectionOwner& owner,
                                                     const Credentials& cred, const SessionOptions& tls,
                                                     const Limits& limits, const ngtcp2_path& path);

  void SetEvents(ConnectionEvents* events) { events_ = events; }

  // One datagram for this connection; sends what it calls for.
  void ReadPacket(const ngtcp2_path& path, std::span<const uint8_t> packet);

  // Client: opens a bidirectional stream; fails with NeedMore while the
  // peer's stream limit is reached.
  Result<int64_t> OpenStream();
  // Queues `data` on the stream and, with `fin`, ends the stream's sending
  // side after it. The bytes are kept until the peer acknowledges them.
  Status Send(int64_t stream, std::vector<uint8_t> data, bool fin);
  // Ends the stream at once, in both directions (app error `code`).
  void ShutdownStream(int64_t stream, uint64_t code);

  // Sends CONNECTION_CLOSE with an application error and ends.
  void Close(uint64_t appError);
  bool IsClosed() const { return closed_; }
  bool HandshakeDone() const;
  std::string_view Alpn() const { return tls_.Alpn(); }
  const SockAddr& Remote() const { return remote_; }
  // Number of streams this side still tracks.
  size_t StreamCount() const { return streams_.size(); }
  // Why the connection ended, for a client that wants to tell.
  const std::string& CloseReason() const { return closeReason_; }

  // The cids this connection is known by at the owner (server).
  std::vector<ngtcp2_cid> Cids() const;
  // Writes what the batch that just ended left for this connection.
  void FlushDirty();

 private:
  struct Stream {
    std::vector<uint8_t> in;
    uint64_t received = 0;  // bytes the peer sent, credited back at close
    std::vector<uint8_t> out;
    size_t sent = 0;   // bytes of `out` handed to ngtcp2
    bool fin = false;  // end the sending side after `out`
    bool finSent = false;
    bool queued = false;  // in sendQueue_
  };

  Connection(boost::asio::any_io_executor ex, ConnectionOwner& owner);
  Status initTLS(const Credentials& cred, const SessionOptions& tls);

  // Writes every packet ngtcp2 has ready, then re-arms the timer.
  void flush();
  // Flushes at the end of the owner's open batch, or of this turn of the
  // loop when none is open.
  void requestFlush();
  void armTimer();
  void onTimer();
  // Ends the connection after a fatal ngtcp2 error: CONNECTION_CLOSE when
  // one may still be sent, then gone.
  void fail(int liberr);
  void drop(std::string reason);
  void queueStream(int64_t id, Stream& s);

  friend struct Callbacks;

  ConnectionOwner& owner_;
  ConnectionEvents* events_ = nullptr;
  ngtcp2_conn* conn_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  Session tls_;
  boost::asio::steady_timer timer_;
  ngtcp2_tstamp armedExpiry_ = UINT64_MAX;
  SockAddr local_, remote_;
  std::unordered_map<int64_t, Stream> streams_;
  std::vector<int64_t> sendQueue_;
  ngtcp2_cid originalDcid_{};  // the client's first DCID (server: a table key until closed)
  bool server_ = false;
  bool closed_ = false;
  bool dirty_ = false;       // waiting for the owner's batch to end
  bool releaseTls_ = false;  // the handshake is done: the TLS session may go
  int busy_ = 0;             // inside ngtcp2 or a flush: do not flush again or free
  std::string closeReason_;
};

}  // namespace veilgate::quic
