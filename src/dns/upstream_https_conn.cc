// The life of one DoH connection: dial, TLS handshake with ALPN, then the
// protocol's own loop (upstream_https_h2.cc, upstream_https_h1.cc); and the
// bookkeeping of the queries that wait on it.
#include "dns/upstream_https_conn.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <exception>

#include "asio/use_nothrow.h"
#include "base/quote.h"
#include "log/logger.h"
#include "net/dialer.h"
#include "net/error_text.h"
#include "net/spawn.h"

namespace veilgate::dns {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace {

// What a failed TLS handshake says: the certificate check's own reason when
// that is what failed ("certificate verify failed: hostname mismatch").
std::string handshakeErrorText(const boost::system::error_code& ec, SSL* ssl, bool verified) {
  // With verification off OpenSSL may still record a certificate failure, one that did not end the
  // handshake, so the result is read only when checking was on.
  if (verified) {
    long result = SSL_get_verify_result(ssl);
    if (result != X509_V_OK)
      return fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(result));
  }
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return "connection closed by server";
  if (ec.category() == asio::error::get_ssl_category()) {
    // OpenSSL returns null for a code it has no text for; the generic error text below then
    // serves.
    if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) return reason;
  }
  return net::ErrorText(ec);
}

// SNI carries host names only (RFC 6066); an address is checked against the
// certificate's IP entries instead of its DNS names.
Status configureTLS(SSL* ssl, const DoHTarget& target) {
  const std::string& name = target.serverName;
  // "2001:db8::1" parses as an address and gets no SNI; "doh.example" does not parse and is sent
  // as the server name.
  const bool isAddress = net::IP::Parse(name).has_value();
  if (!isAddress && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1)
    return Failf("tls: cannot set server name {}", Quote(name));
  if (target.skipVerify) {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    return Ok();
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // A certificate for "*.example" still matches "doh.example", but one for "d*.example" does not.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int ok = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                           : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  if (ok != 1) return Failf("tls: cannot check the certificate for {}", Quote(name));
  return Ok();
}

}  // namespace

Error DoHConnectionError(std::string_view op, const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == asio::error::connection_reset ||
      ec == asio::error::broken_pipe)
    return Error("connection closed by server");
  return Error(fmt::format("{}: {}", op, net::ErrorText(ec)));
}

void DoHConn::PendingList::PushBack(Pending* p) {
  // The back pointer lets finish, abandon and the destructor of Pending unlink a query without
  // being told which list holds it. The query must be in no list when it comes here.
  p->list = this;
  p->next = nullptr;
  p->prev = tail;
  if (tail)
    tail->next = p;
  else
    head = p;
  tail = p;
}

DoHConn::Pending* DoHConn::PendingList::PopFront() {
  Pending* p = head;
  if (p) Remove(p);
  return p;
}

// The query must be in this list. Clearing its list pointer marks it as unlinked, so its
// destructor does not remove it a second time.
void DoHConn::PendingList::Remove(Pending* p) {
  if (p->prev)
    p->prev->next = p->next;
  else
    head = p->next;
  if (p->next)
    p->next->prev = p->prev;
  else
    tail = p->prev;
  p->prev = p->next = nullptr;
  p->list = nullptr;
}

DoHConn::DoHConn(const asio::any_io_executor& ex, std::shared_ptr<const DoHTarget> target)
    : strand_(asio::make_strand(ex)), target_(std::move(target)), wake_(strand_) {
  wake_.expires_at(DoHClock::time_point::max());
}

DoHConn::~DoHConn() { endH2Session(); }

void DoHConn::Start() {
  auto self = shared_from_this();
  // The shared pointer is a parameter, not a capture: parameters are copied into the coroutine
  // frame, so the connection lives as long as run() does, while a capture would die with the
  // lambda.
  auto run = [](std::shared_ptr<DoHConn> self) -> asio::awaitable<void> { co_await self->run(); };
  net::Spawn(strand_, "doh upstream connection", run(self), log::Logger());
}

void DoHConn::Close() {
  asio::post(strand_, [self = shared_from_this()] { self->closeWith(Error("resolver closed"), false); });
}

asio::awaitable<void> DoHConn::run() {
  Status opened = co_await open();
  if (!opened) {
    closeWith(opened.error(), false);
    co_return;
  }
  // Close() may have run while open() was suspended. The queries have then been finished already,
  // and setting Open here would revive a dead connection.
  if (state_ == State::Closed) co_return;
  state_ = State::Open;
  if (Protocol() == DoHProtocol::H2) {
    // Queries that queued up while connecting are submitted here, before the writer starts, so its
    // first pass already finds their frames.
    if (Status started = startH2(); !started) {
      closeWith(started.error(), false);
      co_return;
    }
    net::Spawn(strand_, "doh upstream write", writeH2(shared_from_this()), log::Logger());
    co_await readH2();
  } else {
    co_await serveH1();
  }
}

asio::awaitable<Status> DoHConn::open() {
  net::DialOptions dialOptions;
  dialOptions.localAddr = target_->localAddr;
  dialOptions.connectTimeout = target_->connectTimeout;
  auto socket = co_await target_->dialer->Dial(strand_, target_->dialAddress, dialOptions);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  if (state_ == State::Closed) co_return Ok();

  stream_.emplace(std::move(*socket), *target_->tls);
  SSL* ssl = stream_->native_handle();
  if (Status st = configureTLS(ssl, *target_); !st) co_return st;

  // A silent server must not hold the queries waiting here past the limit:
  // closing the socket ends the handshake.
  const auto handshakeDeadline = DoHClock::now() + target_->connectTimeout;
  asio::steady_timer guard(strand_);
  guard.expires_at(handshakeDeadline);
  guard.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    boost::system::error_code ignored;
    // Cancelling the guard completes this wait with an error, and the socket is then left alone.
    if (!ec && self->stream_) self->stream_->lowest_layer().close(ignored);
  });
  auto [ec] = co_await stream_->async_handshake(ssl::stream_base::client, use_nothrow);
  guard.cancel();
  if (state_ == State::Closed) co_return Ok();
  // The handshake can succeed just as the guard closes the socket; without this check a dead
  // stream would pass as open.
  if (!ec && !stream_->lowest_layer().is_open()) ec = asio::error::timed_out;
  if (ec) {
    // The guard's close surfaces as an ordinary socket error, so the clock tells a timeout from
    // other failures.
    if (DoHClock::now() >= handshakeDeadline)
      co_return Fail("tls handshake: i/o timeout", ErrorKind::Timeout);
    co_return Fail("tls handshake: " + handshakeErrorText(ec, ssl, !target_->skipVerify));
  }

  const unsigned char* alpn = nullptr;
  unsigned alpnSize = 0;
  // The name is not null-terminated, and its size is 0 when the server chose nothing; that case
  // falls to HTTP/1.1.
  SSL_get0_alpn_selected(ssl, &alpn, &alpnSize);
  const bool h2 = alpnSize == 2 && std::memcmp(alpn, "h2", 2) == 0;
  protocol_.store(h2 ? DoHProtocol::H2 : DoHProtocol::H1, std::memory_order_release);
  co_return Ok();
}

asio::awaitable<DoHExchange> DoHConn::Exchange(std::span<const uint8_t> query,
                                               DoHClock::time_point deadline) {
  Pending p(strand_, query);
  p.wake.expires_at(deadline);
  switch (state_) {
    case State::Closed:
      // This query was never sent, so it counts as lost with the connection whatever the reason
      // for the close.
      co_return DoHExchange{std::unexpected(closeReason_), true};
    case State::Connecting:
      // startH2 or serveH1 takes it from this list once the connection is open.
      waiting_.PushBack(&p);
      break;
    case State::Open:
      if (Protocol() == DoHProtocol::H2) {
        // After a GOAWAY the server takes no new stream.
        if (!Usable()) co_return DoHExchange{Fail("connection closing"), true};
        submitH2(&p);
      } else {
        waiting_.PushBack(&p);
        wakeWorker();
      }
      break;
  }
  // finish() cancels the timer; a query finished before this point must not
  // sleep until its deadline.
  if (!p.done) co_await p.wake.async_wait(use_nothrow);
  if (!p.done) {
    // Must come before the return: the lists and the HTTP/2 session still point into this frame.
    abandon(&p);
    // The wait also ends early when the coroutine is cancelled; the clock separates the two cases.
    if (DoHClock::now() >= deadline) co_return DoHExchange{Fail("i/o timeout", ErrorKind::Timeout), false};
    co_return DoHExchange{Fail("operation canceled", ErrorKind::Canceled), false};
  }
  co_return std::move(*p.outcome);
}

// Exchange resumes through the timer's completion, not inside this call. If the timer has already
// expired, cancel() changes nothing, but Exchange still sees done and returns the outcome instead
// of a timeout.
void DoHConn::finish(Pending* p, DoHExchange outcome) {
  if (p->list) p->list->Remove(p);
  p->outcome.emplace(std::move(outcome));
  p->done = true;
  p->wake.cancel();
}

void DoHConn::abandon(Pending* p) {
  if (p->list == &waiting_) {
    waiting_.Remove(p);
  } else if (p->list == &active_) {
    if (Protocol() == DoHProtocol::H2) {
      abandonH2(p);
    } else {
      // The response may still come; nothing else can use this connection
      // until it has, so it goes, and the queries behind move to another.
      active_.Remove(p);
      closeWith(Error("connection dropped after a query timed out"), true);
    }
  }
}

void DoHConn::closeWith(const Error& reason, bool lost) {
  // The first reason wins; later calls, such as Close() after a read error, change nothing.
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  usable_.store(false, std::memory_order_release);
  closeReason_ = reason;
  // The session goes before the queries are finished, so it holds no pointer to a query whose
  // frame is about to end.
  endH2Session();
  while (Pending* p = active_.PopFront()) finish(p, DoHExchange{std::unexpected(reason), lost});
  while (Pending* p = waiting_.PopFront()) finish(p, DoHExchange{std::unexpected(reason), lost});
  if (stream_) {
    boost::system::error_code ignored;
    // Closing the socket fails a read or write in progress; the loops then see Closed and leave.
    stream_->lowest_layer().close(ignored);
  }
  // A writer or request loop asleep on this timer would otherwise never notice the close.
  wake_.cancel();
}

// Only a wait already in progress is woken. A busy worker needs no signal, since it looks for work
// again before it sleeps and the strand lets nothing slip in between.
void DoHConn::wakeWorker() { wake_.cancel(); }

}  // namespace veilgate::dns
