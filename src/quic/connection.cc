/*
 * Drives one QUIC connection, client or server, on top of ngtcp2 and GnuTLS. Packets enter through
 * ReadPacket, ngtcp2 calls back into Callbacks, and those update the stream table and tell the
 * event handler. Output goes the other way: Send stores a message and queues its stream,
 * requestFlush gathers writes, and flush turns the queue into packets that the owner sends. One
 * timer serves ngtcp2's deadlines. The paths that end a connection meet in drop, which acts once;
 * after it, closed_ turns later calls into no-ops or errors.
 */
#include "quic/connection.h"

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstring>

namespace veilgate::quic {
namespace {

namespace asio = boost::asio;

// Server connection IDs: long enough that nobody guesses one.
constexpr size_t kCidSize = 18;
// Packets one flush sends before it yields to other work on the strand.
constexpr int kMaxBurst = 64;

}  // namespace

// Nanoseconds on the steady clock. Packet times, expiries and the timer's delays all use this one
// scale, so they can be compared and subtracted directly.
ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void RandomBytes(std::span<uint8_t> out) {
  if (gnutls_rnd(GNUTLS_RND_NONCE, out.data(), out.size()) != 0) std::abort();  // no randomness, no safe QUIC
}

// An ID longer than the array is cut to fit; size is clamped before the copy, so memcpy stays
// inside bytes.
CidKey::CidKey(const uint8_t* data, size_t len) : size(static_cast<uint8_t>(std::min(len, bytes.size()))) {
  std::memcpy(bytes.data(), data, size);
}

size_t CidHash::operator()(const CidKey& k) const noexcept {
  // IDs are random (ours) or chosen by a peer (a client's first DCID): FNV-1a
  // over all bytes keeps a chosen ID from landing on a fixed bucket cheaply.
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < k.size; ++i) h = (h ^ k.bytes[i]) * 1099511628211ull;
  return static_cast<size_t>(h);
}

// Copies the address, so the result stays valid after the memory behind the ngtcp2_addr is gone.
SockAddr SockAddr::From(const ngtcp2_addr& a) {
  SockAddr s;
  s.len = std::min<socklen_t>(a.addrlen, sizeof(s.storage));
  std::memcpy(&s.storage, a.addr, s.len);
  return s;
}

// ngtcp2's C callbacks, each forwarding to the Connection in user_data.
struct Callbacks {
  // The pointer is the c.get() that Accept and Connect pass to ngtcp2. It stays valid because the
  // destructor deletes the ngtcp2 connection.
  static Connection& self(void* ud) { return *static_cast<Connection*>(ud); }

  static void rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { RandomBytes({dest, len}); }

  // The order matters: the ID is tagged before the reset token is derived from it, so token and
  // routing entry both belong to the final bytes. The entry is added last, so a failed token
  // leaves none behind.
  static int newConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
    Connection& c = self(ud);
    RandomBytes({cid->data, cidlen});
    cid->datalen = cidlen;
    c.owner_.TagCid(*cid);
    auto secret = c.owner_.StaticSecret();
    if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) != 0)
      return NGTCP2_ERR_CALLBACK_FAILURE;
    c.owner_.AddCid(*cid, c);
    return 0;
  }

  static int removeConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    self(ud).owner_.RemoveCid(*cid);
    return 0;
  }

  static int handshakeCompleted(ngtcp2_conn*, void* ud) {
    Connection& c = self(ud);
    // Freed once ngtcp2 has returned: this runs inside GnuTLS.
    if (c.server_) c.releaseTls_ = true;
    if (c.events_) c.events_->OnHandshakeDone(c);
    return 0;
  }

  // Runs for streams the peer opens; streams opened here get their entry in OpenStream.
  static int streamOpen(ngtcp2_conn*, int64_t id, void* ud) {
    Connection& c = self(ud);
    c.streams_.try_emplace(id);
    if (c.events_) c.events_->OnStreamOpen(c, id);
    return 0;
  }

  // Gathers a message until FIN and then hands it over whole. The counter is kept apart from the
  // buffer because the buffer is moved away at FIN: pieces of 300 and 200 bytes leave received at
  // 500, which streamClose later returns as credit.
  static int recvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                            size_t len, void* ud, void*) {
    Connection& c = self(ud);
    auto& s = c.streams_[id];
    // Flow control bounds what arrives; data comes in order.
    s.in.insert(s.in.end(), data, data + len);
    s.received += len;
    if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) && c.events_)
      c.events_->OnStreamEnd(c, id, std::move(s.in), false);
    return 0;
  }

  // Hands over what arrived so far, with true to mark it as cut short. The entry stays, since
  // streamClose still needs its received count.
  static int streamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* ud, void*) {
    Connection& c = self(ud);
    auto it = c.streams_.find(id);
    if (it != c.streams_.end() && c.events_) c.events_->OnStreamEnd(c, id, std::move(it->second.in), true);
    return 0;
  }

  static int streamClose(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* ud, void*) {
    Connection& c = self(ud);
    auto it = c.streams_.find(id);
    // Read before the erase, which destroys the counter. A stream without an entry returns no
    // credit.
    const uint64_t received = it != c.streams_.end() ? it->second.received : 0;
    if (it != c.streams_.end()) c.streams_.erase(it);
    // The peer's stream and data credit come back only once a stream is
    // done, so what a peer can make us hold stays within the limits.
    ngtcp2_conn_extend_max_offset(conn, received);
    if (c.server_ && ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    // Called after the erase, so a handler that calls Send for this stream gets "stream closed".
    if (c.events_) c.events_->OnStreamClose(c, id);
    return 0;
  }

  // The peer raised the stream's window, so a stream that flush took off the queue as blocked goes
  // back on. No flush is requested here: this runs inside ReadPacket, which asks for one when the
  // read succeeds.
  static int extendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
    Connection& c = self(ud);
    if (auto it = c.streams_.find(id); it != c.streams_.end()) c.queueStream(id, it->second);
    return 0;
  }

  // Tells the handler that an OpenStream which failed with NeedMore can be tried again.
  static int extendMaxLocalStreams(ngtcp2_conn*, uint64_t, void* ud) {
    Connection& c = self(ud);
    if (c.events_) c.events_->OnStreamsAvailable(c);
    return 0;
  }

  // Acknowledged bytes are not freed piece by piece: ngtcp2 may still refer to the buffer for
  // retransmission, so it stays whole until the stream's entry is erased.
  static int ackedStreamData(ngtcp2_conn*, int64_t, uint64_t, uint64_t, void*, void*) { return 0; }

  static int recvCryptoData(ngtcp2_conn* conn, ngtcp2_crypto_level level, uint64_t offset,
                            const uint8_t* data, size_t len, void* ud) {
    // A client has nothing to say in TLS once the handshake is done (no
    // tickets, key updates or renegotiation travel this way in QUIC).
    if (!self(ud).tls_.Native()) return NGTCP2_ERR_PROTO;
    return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, len, ud);
  }

  // Looks conn_ up at call time, so the constructor can fill in ref_ before the ngtcp2 connection
  // exists.
  static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Connection*>(ref->user_data)->conn_;
  }

  // The callbacks both sides share. Accept and Connect each add those for their side's Initial
  // packets, and Connect also the one for Retry.
  static ngtcp2_callbacks common() {
    ngtcp2_callbacks cb{};
    cb.recv_crypto_data = recvCryptoData;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand;
    cb.get_new_connection_id = newConnectionId;
    cb.remove_connection_id = removeConnectionId;
    cb.handshake_completed = handshakeCompleted;
    cb.stream_open = streamOpen;
    cb.recv_stream_data = recvStreamData;
    cb.stream_reset = streamReset;
    cb.stream_close = streamClose;
    cb.extend_max_stream_data = extendMaxStreamData;
    cb.extend_max_local_streams_bidi = extendMaxLocalStreams;
    cb.acked_stream_data_offset = ackedStreamData;
    return cb;
  }
};

// ref_ keeps the raw address of this object, so a Connection must not be moved or copied; Accept
// and Connect create it on the heap in a shared_ptr.
Connection::Connection(asio::any_io_executor ex, ConnectionOwner& owner)
    : owner_(owner), timer_(std::move(ex)) {
  ref_.get_conn = Callbacks::getConn;
  ref_.user_data = this;
}

Connection::~Connection() {
  // Null when creation failed before ngtcp2 made its connection.
  if (conn_) ngtcp2_conn_del(conn_);
}

namespace {

ngtcp2_settings makeSettings(const Limits& limits) {
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = Now();
  // Limits count milliseconds while ngtcp2 counts nanoseconds: 10000 becomes 10,000,000,000, which
  // is ten seconds.
  s.handshake_timeout = static_cast<ngtcp2_duration>(limits.handshakeTimeout.count()) * NGTCP2_MILLISECONDS;
  // Windows are fixed: one message per stream needs no auto-tuning.
  s.max_window = limits.connectionData;
  s.max_stream_window = limits.streamData;
  return s;
}

}  // namespace

// Needs conn_ to exist already. The session gets the address of ref_, through which the crypto
// helpers find their way back to the connection.
Status Connection::initTLS(const Credentials& cred, const SessionOptions& tls) {
  if (auto st = tls_.Init(cred, tls, &ref_); !st) return st;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_.Native());
  return Ok();
}

// Builds the server side from a client's Initial. That packet is not processed here; it still has
// to go through ReadPacket. An early return frees the partly built connection through its
// shared_ptr.
Result<std::shared_ptr<Connection>> Connection::Accept(asio::any_io_executor ex, ConnectionOwner& owner,
                                                       const Credentials& cred, const SessionOptions& tls,
                                                       const Limits& limits, const ServerAccept& accept) {
  std::shared_ptr<Connection> c(new Connection(std::move(ex), owner));
  c->server_ = true;
  ngtcp2_callbacks cb = Callbacks::common();
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;

  ngtcp2_settings settings = makeSettings(limits);
  settings.token = accept.hd->token;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // "Remote" because the client opens the streams; Connect sets the "local" twin for the same
  // streams.
  params.initial_max_stream_data_bidi_remote = limits.streamData;
  params.initial_max_data = limits.connectionData;
  params.initial_max_streams_bidi = limits.streams;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(limits.idleTimeout.count()) * NGTCP2_MILLISECONDS;
  // An odcid means that a Retry came first. The client then checks two IDs: the one from its very
  // first Initial, and the one the Retry gave it, which it now uses as destination. Without a
  // Retry, the current destination is the original. A wrong value makes the client abort the
  // handshake.
  if (accept.odcid) {
    params.original_dcid = *accept.odcid;
    params.retry_scid = accept.hd->dcid;
    params.retry_scid_present = 1;
  } else {
    params.original_dcid = accept.hd->dcid;
  }

  // The first server ID is made here and not in newConnectionId, so AddCid is not called for it;
  // Cids reports it. As there, tagging comes before the token.
  ngtcp2_cid scid;
  scid.datalen = kCidSize;
  RandomBytes({scid.data, scid.datalen});
  owner.TagCid(scid);
  auto secret = owner.StaticSecret();
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret.data(), secret.size(),
                                                   &scid) != 0)
    return Fail("stateless reset token");
  params.stateless_reset_token_present = 1;

  if (int rv = ngtcp2_conn_server_new(&c->conn_, &accept.hd->scid, &scid, &accept.path, accept.hd->version,
                                      &cb, &settings, &params, nullptr, c.get());
      rv != 0)
    return Fail(std::string("quic connection: ") + ngtcp2_strerror(rv));
  // The client addresses its packets to this ID until it learns ours, so Cids lists it too.
  c->originalDcid_ = accept.hd->dcid;
  c->local_ = SockAddr::From(accept.path.local);
  c->remote_ = SockAddr::From(accept.path.remote);
  if (auto st = c->initTLS(cred, tls); !st) return std::unexpected(std::move(st.error()));
  return c;
}

// Builds the client side and sends the first packet before returning. A failure in that first
// flush does not come back as an error: the caller gets a connection that is already closed.
Result<std::shared_ptr<Connection>> Connection::Connect(asio::any_io_executor ex, ConnectionOwner& owner,
                                                        const Credentials& cred, const SessionOptions& tls,
                                                        const Limits& limits, const ngtcp2_path& path) {
  std::shared_ptr<Connection> c(new Connection(std::move(ex), owner));
  ngtcp2_callbacks cb = Callbacks::common();
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;

  ngtcp2_settings settings = makeSettings(limits);
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = limits.streamData;
  params.initial_max_data = limits.connectionData;
  params.initial_max_streams_bidi = 0;  // the server opens no streams
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(limits.idleTimeout.count()) * NGTCP2_MILLISECONDS;

  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidSize;
  scid.datalen = kCidSize;
  RandomBytes({dcid.data, dcid.datalen});
  RandomBytes({scid.data, scid.datalen});
  if (int rv = ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                      &params, nullptr, c.get());
      rv != 0)
    return Fail(std::string("quic connection: ") + ngtcp2_strerror(rv));
  c->local_ = SockAddr::From(path.local);
  c->remote_ = SockAddr::From(path.remote);
  if (auto st = c->initTLS(cred, tls); !st) return std::unexpected(std::move(st.error()));
  // Zero or less leaves keep-alive off.
  if (limits.keepAlive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(
        c->conn_, static_cast<ngtcp2_duration>(limits.keepAlive.count()) * NGTCP2_MILLISECONDS);
  c->flush();  // the first Initial
  return c;
}

bool Connection::HandshakeDone() const { return conn_ && ngtcp2_conn_get_handshake_completed(conn_); }

// Needs a live conn_. The vector is sized from the count first, then cut to the number of IDs
// really written.
std::vector<ngtcp2_cid> Connection::Cids() const {
  std::vector<ngtcp2_cid> out(ngtcp2_conn_get_num_scid(conn_));
  out.resize(ngtcp2_conn_get_scid(conn_, out.data()));
  if (server_) out.push_back(originalDcid_);
  return out;
}

// Feeds one datagram to ngtcp2, whose callbacks run inside the call, and then acts on the result.
void Connection::ReadPacket(const ngtcp2_path& path, std::span<const uint8_t> packet) {
  // An empty datagram is no packet; ngtcp2 is not to be handed one.
  if (closed_ || packet.empty()) return;
  auto keep = shared_from_this();  // an event handler may let go of us
  ngtcp2_pkt_info pi{};
  // While busy_ is set, flush returns at once. Handlers may therefore call Send from inside a
  // callback without writing packets in the middle of a read; the flush follows afterwards.
  ++busy_;
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, packet.data(), packet.size(), Now());
  --busy_;
  // The handle is detached before the session is freed, so ngtcp2 is never left with a dangling
  // pointer. From then on recvCryptoData refuses further TLS data.
  if (releaseTls_) {
    releaseTls_ = false;
    ngtcp2_conn_set_tls_native_handle(conn_, nullptr);
    tls_.Release();
  }
  if (rv == 0) return requestFlush();
  // The peer has closed, and QUIC forbids sending in the draining state, so this drops without a
  // close packet.
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
    return drop(fmt::format("closed by peer (error {})", ccerr.error_code));
  }
  if (rv == NGTCP2_ERR_DROP_CONN) return drop("dropped");
  fail(rv);
}

void Connection::onTimer() {
  if (closed_) return;
  // Nothing is armed any more; without this reset, armTimer would take later deadlines for covered
  // and never wait again.
  armedExpiry_ = UINT64_MAX;
  const ngtcp2_tstamp now = Now();
  // The timer is left running when the expiry moves later, so it may fire
  // before anything is due.
  if (ngtcp2_conn_get_expiry(conn_) > now) return armTimer();
  const int rv = ngtcp2_conn_handle_expiry(conn_, now);
  // An idle connection ends silently on both sides, so no close packet is sent.
  if (rv == NGTCP2_ERR_IDLE_CLOSE) return drop("idle timeout");
  if (rv != 0) return fail(rv);
  // Sends what the expiry made due, such as probes and acknowledgements, and arms the timer again.
  flush();
}

// Example: armed for 100 ms, the expiry moves to 250 ms and the timer stays. At 100 ms onTimer
// finds nothing due and waits 150 ms more. Had the expiry moved to 40 ms, the timer would be set
// again at once.
void Connection::armTimer() {
  if (closed_) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  // Nearly every packet moves the expiry, mostly later: the timer is set
  // again only when it would fire too late, never to fire later; an early
  // wake-up checks and waits again.
  if (expiry == UINT64_MAX || expiry >= armedExpiry_) return;
  armedExpiry_ = expiry;
  const ngtcp2_tstamp now = Now();
  // A deadline already past gives zero; the unsigned subtraction would wrap to a huge delay.
  // Setting the time also cancels the earlier wait, whose handler then sees an error and returns.
  timer_.expires_after(std::chrono::nanoseconds(expiry > now ? expiry - now : 0));
  // The weak pointer keeps a pending wait from holding the connection alive.
  timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->onTimer();
  });
}

// The queued flag keeps a stream from entering the queue twice. A stream with all bytes sent still
// counts as work while its FIN is unsent.
void Connection::queueStream(int64_t id, Stream& s) {
  if (s.queued) return;
  if (s.sent == s.out.size() && (!s.fin || s.finSent)) return;
  s.queued = true;
  sendQueue_.push_back(id);
}

// Several writes lead to one flush: the first sets dirty_, and later calls return until flush
// clears it.
void Connection::requestFlush() {
  if (dirty_ || closed_) return;
  dirty_ = true;
  if (owner_.Batching()) return owner_.MarkDirty(shared_from_this());
  // Writes made outside a batch (a client's queries, each from its own
  // task) wait for the end of this turn of the loop, so that the queries
  // of one turn share packets and a system call.
  asio::post(timer_.get_executor(), [weak = weak_from_this()] {
    if (auto c = weak.lock()) c->FlushDirty();
  });
}

void Connection::FlushDirty() {
  // Another path, such as the timer, may have flushed in the meantime; then there is nothing left
  // to do.
  if (dirty_) flush();
}

// Packs queued streams into packets until ngtcp2 has nothing more to send, an error occurs or the
// burst limit is reached. It does nothing during a read or another flush.
void Connection::flush() {
  dirty_ = false;
  if (closed_ || busy_) return;
  ++busy_;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = Now();
  size_t next = 0;  // first entry of sendQueue_ not yet done
  int packets = 0;
  int error = 0;
  while (packets < kMaxBurst) {
    Stream* s = nullptr;
    int64_t sid = -1;
    // Finds the next stream with unsent bytes or an unsent FIN, passing over closed and finished
    // ones. When none is left, s stays null and sid -1, which lets ngtcp2 write frames without
    // stream data and finish a packet it has begun.
    while (next < sendQueue_.size()) {
      auto it = streams_.find(sendQueue_[next]);
      if (it != streams_.end() &&
          (it->second.sent < it->second.out.size() || (it->second.fin && !it->second.finSent))) {
        s = &it->second;
        sid = it->first;
        break;
      }
      if (it != streams_.end()) it->second.queued = false;
      ++next;
    }
    const std::span<uint8_t> buf = owner_.PacketBuffer();
    // MORE lets ngtcp2 keep a packet open while it has room, so that small messages from several
    // streams share it.
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    ngtcp2_vec vec{};
    size_t vcnt = 0;
    if (s) {
      vec.base = s->out.data() + s->sent;
      vec.len = s->out.size() - s->sent;
      // No bytes left means a FIN on its own, which is passed as zero vectors.
      vcnt = vec.len ? 1 : 0;
      if (s->fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize written = -1;
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf.data(), buf.size(), &written,
                                                     flags, sid, vcnt ? &vec : nullptr, vcnt, ts);
    // Counted before n is examined, because WRITE_MORE is negative although data was taken. Zero
    // is valid too, for a lone FIN. With 3000 bytes to send and 1200 written, sent becomes 1200
    // and finSent stays false, so the stream remains at the head of the queue.
    if (s && written >= 0) {
      s->sent += static_cast<size_t>(written);
      if (s->sent == s->out.size() && s->fin) s->finSent = true;
    }
    if (n < 0) {
      // The packet still has room: go round again to add more to it.
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (s && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        // Blocked streams come back through extend_max_stream_data.
        s->queued = false;
        ++next;
        continue;
      }
      error = static_cast<int>(n);
      break;
    }
    // Nothing to send, or congestion control holds it back. Streams from next onwards stay queued
    // for a later flush.
    if (n == 0) break;
    owner_.SendPacket(ps.path, {buf.data(), static_cast<size_t>(n)});
    ++packets;
  }
  // Removes only the entries dealt with: for streams 0, 4, 8 and next at 2, stream 8 remains.
  sendQueue_.erase(sendQueue_.begin(), sendQueue_.begin() + static_cast<std::ptrdiff_t>(next));
  owner_.SendQueued();
  --busy_;
  // Comes after SendQueued, so packets already built leave before the close packet, and after
  // busy_ is lowered.
  if (error) return fail(error);
  // There may be more to send. This posts flush itself and not FlushDirty, which would do nothing
  // since dirty_ is already cleared.
  if (packets == kMaxBurst)
    asio::post(timer_.get_executor(), [weak = weak_from_this()] {
      if (auto c = weak.lock()) c->flush();
    });
  armTimer();
}

// NeedMore sets the peer's stream limit apart from real failures: the caller can wait for
// OnStreamsAvailable and try again.
Result<int64_t> Connection::OpenStream() {
  if (closed_) return Fail("connection closed: " + closeReason_);
  int64_t id = -1;
  const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return Fail("stream limit reached", ErrorKind::NeedMore);
  if (rv != 0) return Fail(std::string("open stream: ") + ngtcp2_strerror(rv));
  streams_.try_emplace(id);
  return id;
}

// Takes one whole message: it replaces the stream's output buffer and starts again at offset 0. An
// empty message with fin set sends just the FIN; without fin, nothing is queued.
Status Connection::Send(int64_t stream, std::vector<uint8_t> data, bool fin) {
  if (closed_) return Fail("connection closed: " + closeReason_);
  auto it = streams_.find(stream);
  if (it == streams_.end()) return Fail("stream closed");
  Stream& s = it->second;
  s.out = std::move(data);
  s.sent = 0;
  s.fin = fin;
  s.finSent = false;
  queueStream(stream, s);
  requestFlush();
  return Ok();
}

// The stream's entry stays until streamClose runs; the flush carries the frames that tell the
// peer.
void Connection::ShutdownStream(int64_t stream, uint64_t code) {
  if (closed_) return;
  ngtcp2_conn_shutdown_stream(conn_, stream, code);
  requestFlush();
}

// Sends the close packet directly, because flush does nothing once drop has set closed_. In the
// closing or draining period no packet is written, but the connection is still dropped.
void Connection::Close(uint64_t appError) {
  if (closed_) return;
  if (!ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(&ccerr, appError, nullptr, 0);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const std::span<uint8_t> buf = owner_.PacketBuffer();
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ccerr, Now());
    if (n > 0) owner_.SendPacket(ps.path, {buf.data(), static_cast<size_t>(n)});
    owner_.SendQueued();
  }
  drop(fmt::format("closed with application error {}", appError));
}

// Ends the connection on a local error and tells the peer why, unless ngtcp2 asked for a silent
// drop or closing is already under way.
void Connection::fail(int liberr) {
  if (closed_) return;
  if (liberr != NGTCP2_ERR_DROP_CONN && !ngtcp2_conn_is_in_closing_period(conn_) &&
      !ngtcp2_conn_is_in_draining_period(conn_)) {
    ngtcp2_connection_close_error ccerr;
    // A TLS failure is reported by its alert number; other errors are mapped by ngtcp2 to a
    // transport error code.
    if (liberr == NGTCP2_ERR_CRYPTO)
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_),
                                                                  nullptr, 0);
    else
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const std::span<uint8_t> buf = owner_.PacketBuffer();
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ccerr, Now());
    if (n > 0) owner_.SendPacket(ps.path, {buf.data(), static_cast<size_t>(n)});
    owner_.SendQueued();
  }
  drop(ngtcp2_strerror(liberr));
}

// The single end point. closed_ and the reason are set before the owner and the handler are told,
// so calls they make back into this object return early and a second drop has no effect. conn_ is
// left to the destructor, since this can run inside an ngtcp2 callback.
void Connection::drop(std::string reason) {
  if (closed_) return;
  closed_ = true;
  closeReason_ = std::move(reason);
  timer_.cancel();
  // The owner may let go of its reference in Closed; this one keeps the object alive for the event
  // call after it.
  auto keep = shared_from_this();
  owner_.Closed(*this);
  if (events_) events_->OnClosed(*this);
}

}  // namespace veilgate::quic
