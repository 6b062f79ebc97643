#include "quic/endpoint.h"

#include <fmt/format.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "asio/use_nothrow.h"
#include "net/error_text.h"
#include "net/ip.h"
#include "net/listener.h"
#include "net/spawn.h"

namespace veilgate::quic {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// Datagrams read per system call, and the room of each: QUIC packets stay
// under 1500 bytes; a larger datagram is cut and dropped.
constexpr unsigned kBatch = 32;
constexpr size_t kSlot = 2048;
// Reads per wake-up before other work on the strand gets its turn.
constexpr int kRoundsPerWake = 8;
// How long a Retry token proves an address.
constexpr ngtcp2_duration kRetryTokenLife = 10 * NGTCP2_SECONDS;
// A stateless reset must be shorter than what triggered it and at least
// this long to pass as a short-header packet.
constexpr size_t kMinResetSize = 41;

constexpr size_t kServerCidSize = 18;

ngtcp2_addr toAddr(const SockAddr& s) { return ngtcp2_addr{const_cast<ngtcp2_sockaddr*>(s.Get()), s.len}; }

SockAddr fromEndpoint(const udp::endpoint& ep) {
  SockAddr s;
  s.len = static_cast<socklen_t>(ep.size());
  std::memcpy(&s.storage, ep.data(), s.len);
  return s;
}

// Reads the destination address of a received datagram from its control
// data into `local` (whose port stays); false when there is none.
bool readDestination(msghdr& h, SockAddr& local) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
        local.storage.ss_family == AF_INET6) {
      in6_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      reinterpret_cast<sockaddr_in6*>(&local.storage)->sin6_addr = pi.ipi6_addr;
      return true;
    }
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && local.storage.ss_family == AF_INET) {
      in_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      reinterpret_cast<sockaddr_in*>(&local.storage)->sin_addr = pi.ipi_addr;
      return true;
    }
  }
  return false;
}

// Asks the kernel to send from `local`'s address (the one the peer wrote to).
void setSource(msghdr& h, std::array<uint8_t, 64>& room, const ngtcp2_addr& local) {
  h.msg_control = room.data();
  if (local.addr->sa_family == AF_INET6) {
    h.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    in6_pktinfo pi{};
    pi.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(local.addr)->sin6_addr;
    std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
  } else {
    h.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo pi{};
    pi.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(local.addr)->sin_addr;
    std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
  }
}

}  // namespace

// Packets a server queues before one sendmmsg(2).
constexpr unsigned kServerSendBatch = 32;

Endpoint::Endpoint(asio::any_io_executor strand, unsigned sendBatch)
    : strand_(strand),
      socket_(strand),
      sendBatch_(sendBatch),
      sendSlots_(size_t{sendBatch} * kMaxPacket),
      sendTo_(sendBatch),
      sendControl_(sendBatch),
      sendMsgs_(sendBatch),
      sendIov_(sendBatch) {
  RandomBytes(secret_);
}

Endpoint::~Endpoint() = default;

std::span<uint8_t> Endpoint::PacketBuffer() {
  if (queued_ == sendBatch_) sendBatch();
  return {sendSlots_.data() + size_t{queued_} * kMaxPacket, kMaxPacket};
}

void Endpoint::SendPacket(const ngtcp2_path& path, std::span<const uint8_t> packet) {
  const ngtcp2_addr& remote = path.remote;
  std::span<uint8_t> slot = PacketBuffer();
  const size_t len = std::min(packet.size(), slot.size());
  if (packet.data() != slot.data()) std::memmove(slot.data(), packet.data(), len);
  mmsghdr& m = sendMsgs_[queued_];
  m.msg_hdr = {};
  sendIov_[queued_] = {slot.data(), len};
  m.msg_hdr.msg_iov = &sendIov_[queued_];
  m.msg_hdr.msg_iovlen = 1;
  if (!connected_) {
    const socklen_t alen = std::min<socklen_t>(remote.addrlen, sizeof(sockaddr_storage));
    std::memcpy(&sendTo_[queued_], remote.addr, alen);
    m.msg_hdr.msg_name = &sendTo_[queued_];
    m.msg_hdr.msg_namelen = alen;
  }
  if (packetInfo_ && path.local.addr) setSource(m.msg_hdr, sendControl_[queued_], path.local);
  ++queued_;
  if (queued_ == sendBatch_) sendBatch();
}

void Endpoint::SendQueued() {
  if (!Batching()) sendBatch();
}

void Endpoint::sendBatch() {
  unsigned done = 0;
  while (done < queued_ && socket_.is_open()) {
    // A full send buffer loses the datagrams as the network might; QUIC's
    // loss recovery sends them again, so the loop never waits here.
    const int n = ::sendmmsg(socket_.native_handle(), sendMsgs_.data() + done, queued_ - done, MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<unsigned>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The first datagram failed (full buffer, unreachable peer): it goes,
    // the rest are tried.
    ++sendDrops_;
    ++done;
  }
  queued_ = 0;
}

void Endpoint::EndBatch() {
  if (batching_ > 1) {
    --batching_;
    return;
  }
  // Still open while the connections write, so their packets queue up.
  while (!dirty_.empty()) {
    flushing_.swap(dirty_);
    for (auto& c : flushing_) c->FlushDirty();
    flushing_.clear();
  }
  --batching_;
  sendBatch();
}

udp::endpoint Endpoint::LocalEndpoint() const {
  boost::system::error_code ec;
  return socket_.local_endpoint(ec);
}

void Endpoint::enablePacketInfo() {
  const int on = 1;
  const int fd = socket_.native_handle();
  // A dual-stack socket reports IPv4 destinations as mapped IPv6 ones.
  if (local_.storage.ss_family == AF_INET6)
    packetInfo_ = ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) == 0;
  else
    packetInfo_ = ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0;
}

asio::awaitable<Status> Endpoint::packetLoop() {
  // The batch buffers live in the coroutine frame, allocated once.
  std::vector<uint8_t> slots(kBatch * kSlot);
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  std::array<sockaddr_storage, kBatch> from{};
  std::array<std::array<uint8_t, 64>, kBatch> control{};
  for (;;) {
    auto [ec] = co_await socket_.async_wait(udp::socket::wait_read, use_nothrow);
    if (ec) co_return Fail("read: " + net::ErrorText(ec));
    for (int round = 0; round < kRoundsPerWake && socket_.is_open(); ++round) {
      for (unsigned i = 0; i < kBatch; ++i) {
        iov[i] = {slots.data() + i * kSlot, kSlot};
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        if (packetInfo_) {
          msgs[i].msg_hdr.msg_control = control[i].data();
          msgs[i].msg_hdr.msg_controllen = control[i].size();
        }
      }
      const int n = ::recvmmsg(socket_.native_handle(), msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        // ICMP errors from earlier sends surface here; they end nothing.
        if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
        co_return Fail(std::string("read: ") + std::strerror(errno));
      }
      BeginBatch();
      for (int i = 0; i < n && socket_.is_open(); ++i) {
        if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
        SockAddr remote;
        remote.len = msgs[i].msg_hdr.msg_namelen;
        std::memcpy(&remote.storage, &from[i], remote.len);
        SockAddr local = local_;
        if (packetInfo_ && !readDestination(msgs[i].msg_hdr, local)) continue;
        onDatagram(local, remote, {slots.data() + i * kSlot, msgs[i].msg_len});
      }
      EndBatch();
      if (n < static_cast<int>(kBatch)) break;
    }
  }
}

// ---- server ----

// The sockets of one listener share its address, and a classic BPF program
// picks the socket of each datagram: the first byte of its destination
// connection ID modulo the sockets (in a short header the ID starts at byte
// 1, in a long one at byte 6, after the flags, the version and the ID's
// length). Every ID a socket's endpoint hands out carries that socket's
// index there (TagCid), so a connection's packets reach its own loop's
// table also after the client's address changes; a new client's Initial
// goes to the socket its own random ID points to, and so do its resends.
Status RouteByConnectionID(int fd, size_t sockets) {
  sock_filter code[] = {
      {BPF_LD | BPF_B | BPF_ABS, 0, 0, 0},                                // A = flags
      {BPF_JMP | BPF_JSET | BPF_K, 2, 0, 0x80},                           // long header: to byte 6
      {BPF_LD | BPF_B | BPF_ABS, 0, 0, 1},                                // short: the ID's first byte
      {BPF_JMP | BPF_JA, 0, 0, 1},                                        //
      {BPF_LD | BPF_B | BPF_ABS, 0, 0, 6},                                // long: the ID's first byte
      {BPF_ALU | BPF_MOD | BPF_K, 0, 0, static_cast<uint32_t>(sockets)},  //
      {BPF_RET | BPF_A, 0, 0, 0},
  };
  if (auto attached = net::AttachSocketChooser(fd, code); !attached)
    return Failf("quic listener: attach the socket-choosing program: {}", net::ErrorText(attached.error()));
  return Ok();
}

ServerEndpoint::ServerEndpoint(asio::any_io_executor strand, std::shared_ptr<Credentials> cred,
                               ServerOptions options)
    : Endpoint(std::move(strand), kServerSendBatch), cred_(std::move(cred)), options_(std::move(options)) {
  tls_.server = true;
  tls_.alpn = options_.alpn;
}

Result<std::shared_ptr<ServerEndpoint>> ServerEndpoint::Open(asio::io_context& loop, std::string_view bind,
                                                             std::shared_ptr<Credentials> cred,
                                                             ServerOptions options) {
  auto group = OpenGroup(net::Loops(loop), bind, std::move(cred), std::move(options));
  if (!group) return std::unexpected(std::move(group.error()));
  return std::move(group->front());
}

Result<std::vector<std::shared_ptr<ServerEndpoint>>> ServerEndpoint::OpenGroup(
    const net::Loops& loops, std::string_view bind, std::shared_ptr<Credentials> cred,
    ServerOptions options) {
  // A connection ID's first byte names the socket: at most 64 of them, so
  // that most of its bits stay random.
  std::vector<asio::io_context*> used;
  for (size_t i = 0; i < loops.Size() && i < 64; ++i) used.push_back(&loops[i]);
  auto sockets = net::OpenUDP(net::Loops(std::move(used)), bind, "udp", {.receiveBuffer = 1 << 20});
  if (!sockets) return std::unexpected(std::move(sockets.error()));
  const size_t n = sockets->size();
  if (n > 1) {
    if (auto routed = RouteByConnectionID(sockets->front().socket.native_handle(), n); !routed)
      return std::unexpected(std::move(routed.error()));
  }
  // The connection budget is the listener's, shared out over its sockets.
  options.maxConnections = std::max<size_t>(1, options.maxConnections / n);
  std::vector<std::shared_ptr<ServerEndpoint>> group;
  for (size_t i = 0; i < n; ++i) {
    net::BoundUDP& bound = (*sockets)[i];
    std::shared_ptr<ServerEndpoint> s(new ServerEndpoint(bound.loop->get_executor(), cred, options));
    s->socket_ = std::move(bound.socket);
    s->tag_ = static_cast<uint8_t>(i);
    s->tags_ = static_cast<uint8_t>(n);
    boost::system::error_code ec;
    const udp::endpoint local = s->socket_.local_endpoint(ec);
    s->local_ = fromEndpoint(local);
    if (local.address().is_unspecified()) s->enablePacketInfo();
    group.push_back(std::move(s));
  }
  return group;
}

void ServerEndpoint::TagCid(ngtcp2_cid& cid) const {
  if (tags_ <= 1 || cid.datalen == 0) return;
  // The first byte modulo the sockets is the socket's index; the rest of
  // its bits stay random.
  cid.data[0] = static_cast<uint8_t>((cid.data[0] % (256 / tags_)) * tags_ + tag_);
}

void ServerEndpoint::sendTo(const ngtcp2_path& path, std::span<const uint8_t> packet) {
  SendPacket(path, packet);
  SendQueued();
}

void ServerEndpoint::onDatagram(const SockAddr& local, const SockAddr& remote,
                                std::span<const uint8_t> data) {
  // An empty datagram is no packet, and ngtcp2 asserts on one (abort()
  // in the packaged build): anyone could end the process with it.
  if (data.empty()) return;
  const ngtcp2_path path{toAddr(local), toAddr(remote)};
  ngtcp2_version_cid vc;
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kServerCidSize);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) return sendVersionNegotiation(vc, path);
  if (rv != 0) return;

  if (auto it = table_.find(CidKey(vc.dcid, vc.dcidlen)); it != table_.end()) {
    it->second->ReadPacket(path, data);
    return;
  }
  if (!(data[0] & 0x80)) return sendStatelessReset(vc, data.size(), path);
  acceptInitial(path, data);
}

void ServerEndpoint::acceptInitial(const ngtcp2_path& path, std::span<const uint8_t> data) {
  const SockAddr remote = SockAddr::From(path.remote);
  ngtcp2_pkt_hd hd;
  // Only a client Initial of a supported version, padded to 1200 bytes,
  // opens a connection; 0-RTT or Handshake packets of unknown ones go.
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
  if (connections_.size() >= options_.maxConnections) return refuse(hd, path, NGTCP2_CONNECTION_REFUSED);

  ngtcp2_cid odcid;
  const ngtcp2_cid* retried = nullptr;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, secret_.data(), secret_.size(),
                                         hd.version, remote.Get(), remote.len, &hd.dcid, kRetryTokenLife,
                                         Now()) != 0)
      return refuse(hd, path, NGTCP2_INVALID_TOKEN);
    retried = &odcid;
  } else if (handshakeLoadHigh()) {
    return sendRetry(hd, path);
  }

  ServerAccept accept{&hd, path, retried};
  auto conn = Connection::Accept(strand_, *this, *cred_, tls_, options_.limits, accept);
  if (!conn) return;
  std::shared_ptr<Connection> c = std::move(*conn);
  connections_.emplace(c.get(), c);
  for (const ngtcp2_cid& cid : c->Cids()) table_[CidKey(cid)] = c.get();
  handshaking_.push_back(c);
  if (accept_) accept_(c);
  c->ReadPacket(accept.path, data);
}

bool ServerEndpoint::handshakeLoadHigh() {
  if (options_.retryAbove == 0) return true;
  if (handshaking_.size() < options_.retryAbove) return false;
  std::erase_if(handshaking_, [](const std::weak_ptr<Connection>& w) {
    auto c = w.lock();
    return !c || c->IsClosed() || c->HandshakeDone();
  });
  return handshaking_.size() >= options_.retryAbove;
}

void ServerEndpoint::sendVersionNegotiation(const ngtcp2_version_cid& vc, const ngtcp2_path& path) {
  // Answered only for datagrams large enough to be a client's first flight,
  // so the answer never amplifies what a spoofed source sent.
  static constexpr uint32_t kVersions[] = {NGTCP2_PROTO_VER_V1};
  uint8_t unused;
  RandomBytes({&unused, 1});
  const std::span<uint8_t> buf = PacketBuffer();
  const ngtcp2_ssize n =
      ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, vc.scid, vc.scidlen, vc.dcid,
                                           vc.dcidlen, kVersions, std::size(kVersions));
  if (n > 0) sendTo(path, {buf.data(), static_cast<size_t>(n)});
}

void ServerEndpoint::sendStatelessReset(const ngtcp2_version_cid& vc, size_t receivedSize,
                                        const ngtcp2_path& path) {
  if (vc.dcidlen != kServerCidSize || receivedSize <= kMinResetSize) return;
  const uint64_t second = Now() / NGTCP2_SECONDS;
  if (second != resetSecond_) {
    resetSecond_ = second;
    resetsThisSecond_ = 0;
  }
  if (++resetsThisSecond_ > options_.resetsPerSecond) return;

  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
  uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (ngtcp2_crypto_generate_stateless_reset_token(token, secret_.data(), secret_.size(), &cid) != 0) return;
  // One byte shorter than what came, so two endpoints never loop.
  const std::span<uint8_t> buf = PacketBuffer();
  const size_t size = std::min(receivedSize - 1, buf.size());
  std::array<uint8_t, kMaxPacket> rand;
  const size_t randlen = size - NGTCP2_STATELESS_RESET_TOKENLEN - 1;
  RandomBytes({rand.data(), randlen});
  const ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(buf.data(), size, token, rand.data(), randlen);
  if (n > 0) sendTo(path, {buf.data(), static_cast<size_t>(n)});
}

void ServerEndpoint::sendRetry(const ngtcp2_pkt_hd& hd, const ngtcp2_path& path) {
  const SockAddr remote = SockAddr::From(path.remote);
  ngtcp2_cid scid;
  scid.datalen = kServerCidSize;
  RandomBytes({scid.data, scid.datalen});
  TagCid(scid);
  uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  const ngtcp2_ssize tokenlen = ngtcp2_crypto_generate_retry_token(
      token, secret_.data(), secret_.size(), hd.version, remote.Get(), remote.len, &scid, &hd.dcid, Now());
  if (tokenlen < 0) return;
  const std::span<uint8_t> buf = PacketBuffer();
  const ngtcp2_ssize n = ngtcp2_crypto_write_retry(buf.data(), buf.size(), hd.version, &hd.scid, &scid,
                                                   &hd.dcid, token, static_cast<size_t>(tokenlen));
  if (n > 0) sendTo(path, {buf.data(), static_cast<size_t>(n)});
}

void ServerEndpoint::refuse(const ngtcp2_pkt_hd& hd, const ngtcp2_path& path, uint64_t code) {
  const std::span<uint8_t> buf = PacketBuffer();
  const ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(buf.data(), buf.size(), hd.version, &hd.scid,
                                                              &hd.dcid, code, nullptr, 0);
  if (n > 0) sendTo(path, {buf.data(), static_cast<size_t>(n)});
}

void ServerEndpoint::AddCid(const ngtcp2_cid& cid, Connection& c) { table_[CidKey(cid)] = &c; }

void ServerEndpoint::RemoveCid(const ngtcp2_cid& cid) { table_.erase(CidKey(cid)); }

void ServerEndpoint::Closed(Connection& c) {
  for (const ngtcp2_cid& cid : c.Cids()) {
    auto it = table_.find(CidKey(cid));
    if (it != table_.end() && it->second == &c) table_.erase(it);
  }
  // Freed once the current packet or timer is done with it.
  if (auto it = connections_.find(&c); it != connections_.end()) {
    auto keep = std::move(it->second);
    connections_.erase(it);
    asio::post(strand_, [keep = std::move(keep)] {});
  }
}

void ServerEndpoint::Shutdown(uint64_t appError) {
  std::vector<std::shared_ptr<Connection>> all;
  all.reserve(connections_.size());
  for (auto& [_, c] : connections_) all.push_back(c);
  for (auto& c : all) c->Close(appError);
  forgetDirty();
  boost::system::error_code ec;
  socket_.close(ec);
}

// ---- client ----

Result<std::shared_ptr<ClientEndpoint>> ClientEndpoint::Connect(
    asio::any_io_executor strand, const udp::endpoint& remote, const std::optional<asio::ip::address>& source,
    const Credentials& cred, const SessionOptions& tls, const Limits& limits, ConnectionEvents* events) {
  std::shared_ptr<ClientEndpoint> c(new ClientEndpoint(std::move(strand)));
  boost::system::error_code ec;
  c->socket_.open(remote.protocol(), ec);
  if (ec) return Fail("socket: " + net::ErrorText(ec));
  if (source) {
    c->socket_.bind(udp::endpoint(*source, 0), ec);
    if (ec) return Fail("bind: " + net::ErrorText(ec));
  }
  c->socket_.connect(remote, ec);
  if (ec) return Fail("connect: " + net::ErrorText(ec));
  c->connected_ = true;
  c->socket_.non_blocking(true, ec);
  c->local_ = fromEndpoint(c->socket_.local_endpoint(ec));
  c->remote_ = fromEndpoint(remote);
  ngtcp2_path path{toAddr(c->local_), toAddr(c->remote_)};
  auto conn = Connection::Connect(c->strand_, *c, cred, tls, limits, path);
  if (!conn) return std::unexpected(std::move(conn.error()));
  c->conn_ = std::move(*conn);
  c->conn_->SetEvents(events);
  auto loop = [](std::shared_ptr<ClientEndpoint> self) -> asio::awaitable<void> {
    co_await self->packetLoop();
  };
  net::Spawn(c->strand_, "quic client packets", loop(c), log::Logger());
  return c;
}

void ClientEndpoint::onDatagram(const SockAddr&, const SockAddr& remote, std::span<const uint8_t> data) {
  ngtcp2_path path{toAddr(local_), toAddr(remote)};
  conn_->ReadPacket(path, data);
}

void ClientEndpoint::Closed(Connection&) {
  boost::system::error_code ec;
  socket_.close(ec);
}

}  // namespace veilgate::quic
