/*
 * Carries DNS queries over one shared QUIC connection and hands each caller its own reply.
 * Exchange moves onto the strand, where exchange gets a connection from ready, opens a stream,
 * files a Pending under the stream's number and sleeps on a timer. The connection reports back
 * through the event methods: a finished stream or a close fills the Pending and cancels that
 * timer, while a handshake or new stream room goes through notify to the coroutines sitting in
 * waitChange. The maps and pointers have no lock, so the strand alone keeps them consistent.
 */
#include "doq/client.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "asio/use_nothrow.h"
#include "net/ip.h"

namespace veilgate::doq {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kDefaultPort = "853";

}  // namespace

Client::Client(asio::any_io_executor strand, ClientOptions options)
    : strand_(strand), options_(std::move(options)), changed_(strand) {
  // With an expiry that is never reached, a wait on this timer ends only by a cancel.
  changed_.expires_at(Clock::time_point::max());
}

Client::~Client() {
  if (ep_) {
    // Detached before the close, so that no event it raises can reach an object being destroyed.
    ep_->Conn().SetEvents(nullptr);
    ep_->Conn().Close(0);
  }
}

Result<std::shared_ptr<Client>> Client::New(asio::any_io_executor ex, ClientOptions options) {
  // Nothing is connected here: the first query does that in ready, so New fails only over the
  // credentials.
  auto cred = quic::Credentials::Client(options.skipVerify);
  if (!cred) return std::unexpected(std::move(cred.error()));
  std::shared_ptr<Client> c(new Client(asio::make_strand(ex), std::move(options)));
  c->cred_ = std::move(*cred);
  return c;
}

asio::awaitable<Result<std::vector<uint8_t>>> Client::Exchange(std::span<const uint8_t> message) {
  // All connection state lives on the strand; the caller's coroutine waits
  // on its own executor.
  co_return co_await asio::co_spawn(strand_, exchange(std::vector<uint8_t>(message.begin(), message.end())),
                                    asio::use_awaitable);
}

// A wake-up is not remembered and carries no reason, so callers look at the state before each wait
// and again after it.
void Client::notify() {
  changed_.cancel();
  changed_.expires_at(Clock::time_point::max());
}

asio::awaitable<void> Client::waitChange(Clock::time_point deadline) {
  asio::steady_timer limit(strand_);
  limit.expires_at(deadline);
  // The cancelled wait ends as a value, not an exception, so || accepts it as the first to finish
  // and stops the other timer. The caller isn't told which one ended.
  co_await (changed_.async_wait(use_nothrow) || limit.async_wait(use_nothrow));
}

asio::awaitable<Result<udp::endpoint>> Client::remote() {
  std::string host, port;
  if (auto hp = net::SplitHostPort(options_.endpoint)) {
    host = hp->host;
    port = hp->port;
  } else {
    host = options_.endpoint;
    port = kDefaultPort;
  }
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) {
    unsigned p = 0;
    auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), p);
    // The whole text must be a number in range: "853x" stops early and "70000" is too large, so
    // both are refused.
    if (perr != std::errc() || end != port.data() + port.size() || p > 65535)
      co_return Failf("invalid port {}", port);
    co_return udp::endpoint(addr, static_cast<uint16_t>(p));
  }
  udp::resolver resolver(strand_);
  auto [rerr, results] = co_await resolver.async_resolve(host, port, use_nothrow);
  if (rerr || results.empty()) co_return Failf("lookup {}: no such host", host);
  co_return results.begin()->endpoint();
}

// Loops over three states: a usable connection is returned, a missing or closed one is made, and
// one still in its handshake is waited for. The pointer leads into ep_, so after waiting for a
// stream exchange asks again instead of keeping it.
asio::awaitable<Result<quic::Connection*>> Client::ready(Clock::time_point deadline) {
  bool madeHere = false;
  for (;;) {
    if (ep_ && !ep_->Conn().IsClosed() && ep_->Conn().HandshakeDone()) co_return &ep_->Conn();
    if (!ep_ || ep_->Conn().IsClosed()) {
      // A connection this call made that ended in its handshake is an
      // answer, not a reason to try forever.
      if (madeHere) co_return Fail("quic handshake: " + lastClose_);
      auto to = co_await remote();
      if (!to) co_return std::unexpected(std::move(to.error()));
      if (ep_ && !ep_->Conn().IsClosed()) continue;  // another query connected meanwhile
      quic::SessionOptions tls{.server = false,
                               .alpn = options_.alpn,
                               .serverName = options_.serverName,
                               .skipVerify = options_.skipVerify};
      auto ep =
          quic::ClientEndpoint::Connect(strand_, *to, options_.source, *cred_, tls, options_.limits, this);
      if (!ep) co_return Wrap("quic connect", std::move(ep.error()));
      ep_ = std::move(*ep);
      madeHere = true;
      continue;
    }
    if (Clock::now() >= deadline) co_return Fail("quic handshake: i/o timeout", ErrorKind::Timeout);
    co_await waitChange(deadline);
  }
}

asio::awaitable<Result<std::vector<uint8_t>>> Client::exchange(std::vector<uint8_t> message) {
  auto self = shared_from_this();
  // Fixed once for both attempts: with 5000 ms, a connection lost after 3000 leaves 2000 for the
  // resend.
  const Clock::time_point deadline = Clock::now() + options_.timeout;
  // A connection the server closed between queries (idle, restart) is made
  // again once; a query lost with its connection is sent once more.
  for (int attempt = 0;; ++attempt) {
    auto conn = co_await ready(deadline);
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    auto stream = (*conn)->OpenStream();
    if (!stream && stream.error().Kind() == ErrorKind::NeedMore) {
      if (Clock::now() >= deadline)
        co_return Fail("quic: no stream available: i/o timeout", ErrorKind::Timeout);
      co_await waitChange(deadline);
      // Offsets the loop's ++attempt (0 to -1 and back to 0), so waiting for a stream doesn't use
      // up the one resend.
      --attempt;
      continue;
    }
    if (!stream) co_return std::unexpected(std::move(stream.error()));

    asio::steady_timer wake(strand_);
    wake.expires_at(deadline);
    Pending p{&wake, std::nullopt};
    // Filed before sending, so that events find it. The map points into this coroutine's frame, so
    // the entry must be gone before the frame ends: the failure paths here erase it, and the event
    // methods remove it before they wake this coroutine.
    pending_[*stream] = &p;
    if (auto sent = (*conn)->Send(*stream, FrameReply(message, FramingFor((*conn)->Alpn())), true); !sent) {
      pending_.erase(*stream);
      co_return std::unexpected(std::move(sent.error()));
    }
    co_await wake.async_wait(use_nothrow);
    // The result decides, not how the timer ended, so a reply that lands just as the deadline
    // passes still counts.
    if (!p.result) {
      pending_.erase(*stream);
      if (ep_ && !ep_->Conn().IsClosed()) ep_->Conn().ShutdownStream(*stream, 0);
      co_return Fail("quic query: i/o timeout", ErrorKind::Timeout);
    }
    if (!*p.result && p.result->error().Kind() == ErrorKind::Canceled && attempt == 0 &&
        Clock::now() < deadline)
      continue;
    co_return std::move(*p.result);
  }
}

void Client::OnHandshakeDone(quic::Connection& conn) {
  alpn_ = std::string(conn.Alpn());
  notify();
}

void Client::OnStreamEnd(quic::Connection& conn, int64_t stream, std::vector<uint8_t> data, bool reset) {
  auto it = pending_.find(stream);
  if (it == pending_.end()) return;
  // Refers to the waiting coroutine's Pending, not to the map's node, so it outlives the erase
  // below.
  Pending& p = *it->second;
  pending_.erase(it);
  if (reset) {
    p.result = Fail("quic query: stream reset by server");
  } else if (FramingFor(conn.Alpn()) == Framing::LengthPrefixed) {
    // High byte first: 1 and 2 give 1 * 256 + 2 = 258, which fits only 260 bytes of data. The size
    // test below comes first, so the subtraction can't wrap.
    const size_t declared = data.size() >= 2 ? (size_t{data[0]} << 8 | data[1]) : 0;
    if (data.size() < 2 || declared != data.size() - 2)
      p.result = Fail("quic query: reply length does not match its frame");
    else
      p.result = std::vector<uint8_t>(data.begin() + 2, data.end());
  } else {
    p.result = std::move(data);
  }
  p.wake->cancel();
}

// Wakes all waiters, even if there is room for fewer; those that get no stream wait again.
void Client::OnStreamsAvailable(quic::Connection&) { notify(); }

void Client::OnClosed(quic::Connection& conn) {
  lastClose_ = conn.CloseReason();
  for (auto& [_, p] : pending_) {
    p->result = Fail("quic connection closed: " + lastClose_, ErrorKind::Canceled);
    // Cancelling only queues the waiting coroutine, so none resumes and touches pending_ during
    // this loop.
    p->wake->cancel();
  }
  pending_.clear();
  notify();
}

}  // namespace veilgate::doq
