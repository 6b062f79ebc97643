/*
 * Resolves DNS queries over UDP, with a TCP resolver to the same endpoint for answers that arrive
 * truncated. Resolve takes one of two paths: with a SOCKS5 dialer the query goes through a UDP
 * association of its own, otherwise through the socket pool, after a name lookup if the host is
 * not an IP address. Both paths keep to timeout_, lookup or proxy setup included. When host and
 * path allow it, the constructor also fills a route that lets callers use the pool themselves.
 */
#include "dns/upstream_udp.h"

#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "asio/use_nothrow.h"
#include "dns/client.h"
#include "dns/pool/udp_pool.h"
#include "dns/upstream_tcp.h"
#include "dns/wire/bytes.h"
#include "dns/wire/constants.h"
#include "dns/wire/name.h"
#include "dns/wire/writer.h"
#include "net/dialer.h"
#include "net/error_text.h"
#include "net/port.h"
#include "net/socks5.h"

namespace veilgate::dns {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// A datagram through the proxy may be as large as UDP allows.
constexpr size_t kMaxDatagram = 65535;
// Answers that do not match are skipped; through a proxy each skip costs a
// new exchange, so a flood of them gives up early instead of spinning.
constexpr int kMaxSocksExchanges = 8;

class UDPResolver final : public Resolver {
 public:
  // pool_ is set up from options_, which is declared before it and so already holds its value;
  // keep that order. The source address applies only without a dialer. After the constructor
  // nothing here changes options_, host_, fixed_, socks_ or route_, so queries read them without a
  // lock.
  UDPResolver(UpstreamOptions options, std::string host, uint16_t port, std::shared_ptr<Resolver> tcp)
      : options_(std::move(options)),
        host_(std::move(host)),
        port_(port),
        tcp_(std::move(tcp)),
        pool_({.source = options_.dialer ? std::nullopt : options_.sourceAddr}) {
    fixed_ = net::IP::Parse(host_);
    // The kind check is what makes the static_cast valid. socks_ is a borrowed pointer that stays
    // good because options_ holds the dialer. A dialer of another kind leaves it null, and queries
    // then take the direct path.
    if (options_.dialer && options_.dialer->GetKind() == net::Dialer::Kind::Socks5)
      socks_ = static_cast<net::Socks5Dialer*>(options_.dialer.get());
    timeout_ = options_.timeout.count() > 0 ? std::chrono::duration_cast<Clock::duration>(options_.timeout)
                                            : std::chrono::duration_cast<Clock::duration>(kDefaultUDPTimeout);
    if (fixed_ && !socks_)
      route_ = UDPRoute{.pool = &pool_,
                        .ip = *fixed_,
                        .port = port_,
                        .timeout = timeout_,
                        .ednsPayload = options_.ednsPayload != 0 ? options_.ednsPayload : kQueryEdnsPayload,
                        .stream = tcp_};
  }

  // Null tells the caller to go through Resolve. Otherwise the pointer is into this object and is
  // valid only as long as the resolver is.
  const UDPRoute* DirectUDP() const override { return route_ ? &*route_ : nullptr; }

  // On truncation tcp_ receives the caller's original query and starts a time limit of its own, so
  // such a query can take longer than timeout_ in total. A failed UDP exchange is not tried over
  // TCP.
  asio::awaitable<Result<std::vector<uint8_t>>> Resolve(std::span<const uint8_t> query) override {
    Result<std::vector<uint8_t>> response = Fail("not sent");
    if (socks_)
      response = co_await throughProxy(query);
    else
      response = co_await direct(query);
    if (!response) co_return Wrap(String(), std::move(response.error()));
    // Too large for a datagram: the whole answer comes over TCP.
    if (wire::DecodeHeader(response->data()).tc) co_return co_await tcp_->Resolve(query);
    co_return response;
  }

  std::string String() const override { return "udp://" + options_.endpoint; }

 private:
  // Queries share the pool's connected sockets (random source ports,
  // rotated); a host name is looked up for each query, within its time.
  asio::awaitable<Result<std::vector<uint8_t>>> direct(std::span<const uint8_t> query) {
    if (fixed_) co_return co_await pool_.Exchange(*fixed_, port_, query, timeout_, options_.ednsPayload);
    const auto start = Clock::now();
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout_);
    // Whichever finishes first cancels the other: index 0 is the lookup, whether it found an
    // address or failed, and index 1 the timer.
    auto found = co_await (lookup() || timer.async_wait(use_nothrow));
    if (found.index() == 1) co_return timedOut(std::get<1>(found));
    auto ip = std::move(std::get<0>(found));
    if (!ip) co_return std::unexpected(std::move(ip.error()));
    // The lookup has used part of the limit, so the exchange gets the rest: with 5 s allowed and 2
    // s spent on the lookup, 3 s remain.
    const auto left = timeout_ - (Clock::now() - start);
    co_return co_await pool_.Exchange(*ip, port_, query, left, options_.ednsPayload);
  }

  asio::awaitable<Result<net::IP>> lookup() {
    udp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] = co_await resolver.async_resolve(host_, std::to_string(port_), use_nothrow);
    if (ec) co_return Fail(fmt::format("lookup {}: {}", host_, net::ErrorText(ec)), ErrorKind::NotFound);
    if (results.empty()) co_return Fail(fmt::format("lookup {}: no such host", host_), ErrorKind::NotFound);
    // Only the first address of the lookup is used; the others are not tried if it fails to
    // answer.
    co_return net::FromAsioAddress(results.begin()->endpoint().address());
  }

  // A timer that ends without an error has run its full time, which is a timeout; an error means
  // that the wait was cancelled from outside.
  static std::unexpected<Error> timedOut(std::tuple<boost::system::error_code> waited) {
    if (std::get<0>(waited)) return Fail("operation canceled", ErrorKind::Canceled);
    return Fail("i/o timeout", ErrorKind::Timeout);
  }

  // Through the proxy's UDP association, a fresh one per query, with a
  // fresh random ID on the wire.
  asio::awaitable<Result<std::vector<uint8_t>>> throughProxy(std::span<const uint8_t> query) {
    PreparedQuery q;
    if (auto st = q.Prepare(query, options_.ednsPayload); !st)
      co_return std::unexpected(std::move(st.error()));
    q.SetWireID(RandomQueryID());
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, timeout_);
    // The one timer covers opening the association and all exchanges on it, so skipped datagrams
    // do not extend the query's time.
    auto outcome = co_await (viaProxy(ex, q) || timer.async_wait(use_nothrow));
    if (outcome.index() == 1) co_return timedOut(std::get<1>(outcome));
    auto response = std::move(std::get<0>(outcome));
    if (response) PutMessageID(*response, q.CallerID());
    co_return response;
  }

  // Sends the same query again after each datagram that does not match, up to kMaxSocksExchanges
  // times on one association. A failed exchange ends the query at once.
  asio::awaitable<Result<std::vector<uint8_t>>> viaProxy(asio::any_io_executor ex, const PreparedQuery& q) {
    auto association = co_await net::Socks5UDPAssociation::Open(ex, socks_->Config());
    if (!association) co_return std::unexpected(std::move(association.error()));
    std::vector<uint8_t> buffer(kMaxDatagram);
    for (int i = 0; i < kMaxSocksExchanges; ++i) {
      auto n = co_await association->Exchange(options_.endpoint, q.Bytes(), buffer);
      if (!n) co_return std::unexpected(std::move(n.error()));
      // Cut to the bytes received so that parsing sees no stale data behind them; after a mismatch
      // the buffer grows back to full size, or the next datagram would have only this one's length
      // to fit in.
      buffer.resize(*n);
      if (accepts(q, buffer)) co_return std::vector<uint8_t>(buffer.begin(), buffer.end());
      buffer.resize(kMaxDatagram);
    }
    co_return Fail("no matching response");
  }

  // Only a parsable response to this very query ends the wait.
  static bool accepts(const PreparedQuery& q, std::span<const uint8_t> datagram) {
    auto msg = wire::Message::Parse(datagram, {.allowTrailingBytes = true});
    return msg && q.Matches(*msg);
  }

  UpstreamOptions options_;
  std::string host_;
  uint16_t port_;
  std::optional<net::IP> fixed_;
  net::Socks5Dialer* socks_ = nullptr;
  Clock::duration timeout_;
  std::shared_ptr<Resolver> tcp_;  // for truncated responses
  UDPPool pool_;
  std::optional<UDPRoute> route_;  // a fixed address reached directly
};

}  // namespace

// The endpoint is checked here before the TCP resolver is made, so a bad one is reported as a udp
// upstream error. The TCP resolver takes the same options, and with them the same dialer, source
// address and endpoint.
Result<std::shared_ptr<Resolver>> NewUDPResolver(const UpstreamOptions& options) {
  const std::string where = "udp upstream " + options.endpoint;
  std::string splitError;
  auto hp = net::SplitHostPort(options.endpoint, &splitError);
  if (!hp) return Fail(where + ": " + splitError);
  auto port = net::ParsePort(hp->port);
  if (!port) return Fail(where + ": invalid port");
  if (hp->host.empty()) return Fail(where + ": missing host");
  auto tcp = NewTCPResolver(options);
  if (!tcp) return std::unexpected(std::move(tcp.error()));
  return std::make_shared<UDPResolver>(options, std::move(hp->host), *port, std::move(*tcp));
}

}  // namespace veilgate::dns
