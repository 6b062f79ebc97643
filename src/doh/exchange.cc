/*
 * Sends a DNS query to a randomly picked upstream and hands back the raw response. Exchanger::Make
 * turns the configuration into upstream entries, a UDP pool and a TLS context; doDNSQuery then
 * makes up to tries_ attempts, choosing udp or tcp from the entry's type and from the query
 * itself. Small helpers read the question and answer types straight from the message bytes for
 * that choice. Failures travel as Result values: a failed exchange is logged, the next attempt
 * picks an upstream afresh, and the last error is returned when none succeeds.
 */
#include "doh/exchange.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <optional>
#include <random>

#include "asio/use_nothrow.h"
#include "base/quote.h"
#include "log/logger.h"
#include "net/dialer.h"
#include "net/error_text.h"
#include "net/ip.h"

namespace veilgate::doh {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kTypeIXFR = 251;
constexpr uint16_t kTypeAXFR = 252;
constexpr uint16_t kTypeSOA = 6;

// Bounds an exchange as a whole: connect, send and receive.
asio::awaitable<Result<Bytes>> bounded(asio::awaitable<Result<Bytes>> op, std::chrono::seconds limit,
                                       const std::string& what) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Whichever side finishes first cancels the other. Index 0 means the operation ended in time,
  // with either a response or its own error, which is passed on unchanged. Since what is taken by
  // reference, the caller's string must live until this coroutine ends.
  auto done = co_await (std::move(op) || timer.async_wait(use_nothrow));
  if (done.index() == 0) co_return std::move(std::get<0>(done));
  co_return Fail(fmt::format("{}: i/o timeout", what), ErrorKind::Timeout);
}

template <class Protocol>
asio::awaitable<Result<typename Protocol::endpoint>> resolve(const std::string& address) {
  auto hp = net::SplitHostPort(address);
  if (!hp) co_return Failf("address {}: missing port in address", address);
  boost::system::error_code ec;
  // A failure here is not an error yet: ec is kept and, once the port has been checked, tells a
  // host name, which needs a lookup, from an IP literal, which does not.
  auto ip = asio::ip::make_address(hp->host, ec);
  uint32_t port = 0;
  for (char c : hp->port) {
    if (c < '0' || c > '9') co_return Failf("address {}: invalid port", address);
    port = port * 10 + static_cast<uint32_t>(c - '0');
    // Tested after each digit, so the value cannot overflow however long the text is.
    if (port > 65535) co_return Failf("address {}: invalid port", address);
  }
  if (!ec) co_return typename Protocol::endpoint(ip, static_cast<uint16_t>(port));
  typename Protocol::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] = co_await resolver.async_resolve(hp->host, hp->port, use_nothrow);
  if (rec || results.empty())
    co_return Failf("lookup {}: {}", hp->host, rec ? net::ErrorText(rec) : std::string("no such host"));
  co_return results.begin()->endpoint();
}

// Gives 0 for a message too short to hold an ID, so a caller comparing IDs must check the length
// as well.
uint16_t idOf(const Bytes& m) { return m.size() >= 2 ? static_cast<uint16_t>(m[0] << 8 | m[1]) : 0; }

// The question types of a query, from its bytes (names are skipped).
bool hasQuestionType(const Bytes& query, uint16_t type) {
  if (query.size() < 12) return false;
  size_t qd = static_cast<size_t>(query[4] << 8 | query[5]);
  size_t at = 12;
  for (size_t i = 0; i < qd; ++i) {
    while (at < query.size()) {
      uint8_t b = query[at];
      if (b == 0) {
        ++at;
        break;
      }
      if ((b & 0xC0) == 0xC0) {
        at += 2;
        break;
      }
      at += size_t{b} + 1;
    }
    // A label length can carry the position past the end of the message, so this must come before
    // the type is read.
    if (at + 4 > query.size()) return false;
    if ((query[at] << 8 | query[at + 1]) == type) return true;
    at += 4;
  }
  return false;
}

bool hasQuestion(const Bytes& query) { return query.size() >= 12 && (query[4] != 0 || query[5] != 0); }

// Exactly one answer record, and it is an SOA.
bool singleSOA(const Bytes& response) {
  if (response.size() < 12 || (response[6] << 8 | response[7]) != 1) return false;
  size_t qd = static_cast<size_t>(response[4] << 8 | response[5]);
  size_t at = 12;
  auto skipName = [&] {
    while (at < response.size()) {
      uint8_t b = response[at];
      if (b == 0) {
        ++at;
        return;
      }
      if ((b & 0xC0) == 0xC0) {
        at += 2;
        return;
      }
      at += size_t{b} + 1;
    }
  };
  // The questions are walked only to find where the first answer starts; the 4 bytes after each
  // name are its type and class.
  for (size_t i = 0; i < qd; ++i) {
    skipName();
    at += 4;
  }
  skipName();
  return at + 2 <= response.size() && (response[at] << 8 | response[at + 1]) == kTypeSOA;
}

std::string errorText(const boost::system::error_code& ec) { return net::ErrorText(ec); }

}  // namespace

Result<std::shared_ptr<Exchanger>> Exchanger::Make(const Config& conf) {
  auto x = std::make_shared<Exchanger>();
  for (const std::string& entry : conf.Upstream) {
    auto [address, type] = addressAndType(entry);
    Upstream u{entry, std::move(address), std::move(type), std::nullopt, 0};
    // An IP literal with a valid port is parsed once here, so that udp needs no lookup per query.
    // Any other address is kept as text without an error, and resolve deals with it on each
    // exchange.
    if (auto hp = net::SplitHostPort(u.address)) {
      const auto ip = net::IP::Parse(hp->host);
      unsigned port = 0;
      auto [end, perr] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
      if (ip && !hp->port.empty() && perr == std::errc() && end == hp->port.data() + hp->port.size() &&
          port <= 65535) {
        u.ip = *ip;
        u.port = static_cast<uint16_t>(port);
      }
    }
    x->upstream_.push_back(std::move(u));
  }
  dns::UDPPoolOptions pool;
  x->tries_ = conf.Tries;
  x->timeout_ = std::chrono::seconds(conf.Timeout);
  if (!conf.LocalAddr.empty()) {
    auto hp = net::SplitHostPort(conf.LocalAddr);
    std::string why;
    if (!hp) return Failf("address {}: missing port in address", conf.LocalAddr);
    boost::system::error_code ec;
    // An empty host, as in ":5353", means any IPv4 address. Host names are not looked up here,
    // only IP literals are accepted.
    auto ip = asio::ip::make_address(hp->host.empty() ? "0.0.0.0" : hp->host, ec);
    if (ec) return Failf("lookup {}: no such host", hp->host);
    char* end = nullptr;
    unsigned long port = std::strtoul(hp->port.c_str(), &end, 10);
    if (hp->port.empty() || *end != '\0' || port > 65535)
      return Failf("address {}: invalid port", conf.LocalAddr);
    x->localTCP_ = tcp::endpoint(ip, static_cast<uint16_t>(port));
    // UDP sockets are many and rotate, so they take the address alone and a
    // random port each: a fixed port could be bound by one socket only.
    pool.source = net::IP::Parse(ip.to_string());
    if (port != 0)
      log::WritePlain(fmt::format("local_addr {}: UDP exchanges use its address with a random port each\n",
                                  conf.LocalAddr));
  }
  x->udpPool_ = std::make_unique<dns::UDPPool>(std::move(pool));
  x->tls_ = std::make_shared<ssl::context>(ssl::context::tls_client);
  x->tls_->set_default_verify_paths();
  // Without this a client handshake would go through whatever the certificate. The name or address
  // it must match differs per upstream, so tcp sets that on each connection.
  x->tls_->set_verify_mode(ssl::verify_peer);
  return x;
}

asio::awaitable<Result<Bytes>> Exchanger::udp(const Upstream& u, const Bytes& query) const {
  std::optional<net::IP> ip = u.ip;
  uint16_t port = u.port;
  if (!ip) {
    auto looked = co_await resolve<asio::ip::udp>(u.address);
    if (!looked) co_return std::unexpected(looked.error());
    ip = net::IP::Parse(looked->address().to_string());
    port = looked->port();
    if (!ip) co_return Failf("lookup {}: no usable address", u.address);
  }
  // The query goes out as built (its OPT record included) under a random
  // wire ID; the response comes back with the query's own ID.
  auto got = co_await udpPool_->Exchange(*ip, port, query, timeout_);
  if (got) co_return std::move(*got);
  // The texts a Go resolver gives: "read udp ADDR: connection refused".
  const Error& e = got.error();
  const std::string& why = e.Message();
  if (e.Kind() == ErrorKind::Timeout)
    co_return Fail(fmt::format("udp {}: i/o timeout", u.address), ErrorKind::Timeout);
  for (std::string_view op : {"read", "write"})
    if (why.starts_with(op) && why.size() > op.size() + 2 && why[op.size()] == ':')
      co_return Failf("{} udp {}{}", op, u.address, std::string_view(why).substr(op.size()));
  co_return Failf("udp {}: {}", u.address, why);
}

asio::awaitable<Result<Bytes>> Exchanger::tcp(const std::string& address, const Bytes& query,
                                              bool tls) const {
  const char* net = tls ? "tcp-tls" : "tcp";
  auto ep = co_await resolve<asio::ip::tcp>(address);
  if (!ep) co_return std::unexpected(ep.error());
  asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  // Opened by hand rather than by async_connect, because the socket must exist before it can be
  // bound to the local address, and the bind must come before the connect.
  sock.open(ep->protocol(), ec);
  if (!ec && localTCP_) sock.bind(*localTCP_, ec);
  if (ec) co_return Failf("dial {} {}: {}", net, address, errorText(ec));
  auto [cec] = co_await sock.async_connect(*ep, use_nothrow);
  if (cec) co_return Failf("dial {} {}: {}", net, address, errorText(cec));
  // The result is not looked at: the exchange works without this option, only perhaps slower.
  sock.set_option(asio::ip::tcp::no_delay(true), ec);

  // Over TCP each DNS message follows its length in two bytes, high byte first: a 300-byte query
  // is preceded by 0x01 0x2C. Both go out in a single write.
  Bytes framed(query.size() + 2);
  framed[0] = static_cast<uint8_t>(query.size() >> 8);
  framed[1] = static_cast<uint8_t>(query.size());
  std::copy(query.begin(), query.end(), framed.begin() + 2);

  // Generic over the stream, so the plain socket and the TLS stream share one exchange. It
  // captures locals by reference, which holds because tcp awaits it before returning.
  auto exchange = [&](auto& stream) -> asio::awaitable<Result<Bytes>> {
    auto [wec, w] = co_await asio::async_write(stream, asio::buffer(framed), use_nothrow);
    if (wec) co_return Failf("write {} {}: {}", net, address, errorText(wec));
    uint8_t len[2];
    // async_read completes only once the buffer is full or an error occurs, so a peer that closes
    // early shows up as a read error, not as a short message.
    auto [rec, r] = co_await asio::async_read(stream, asio::buffer(len), use_nothrow);
    if (rec) co_return Failf("read {} {}: {}", net, address, errorText(rec));
    Bytes msg(static_cast<size_t>(len[0] << 8 | len[1]));
    auto [bec, b] = co_await asio::async_read(stream, asio::buffer(msg), use_nothrow);
    if (bec) co_return Failf("read {} {}: {}", net, address, errorText(bec));
    if (idOf(msg) != idOf(query) || msg.size() < 12) co_return Fail("dns: id mismatch");
    co_return msg;
  };
  if (!tls) co_return co_await exchange(sock);

  ssl::stream<asio::ip::tcp::socket> stream(std::move(sock), *tls_);
  auto hp = net::SplitHostPort(address);
  std::string host = hp ? hp->host : address;
  SSL* s = stream.native_handle();
  // For an IP literal the certificate must name that address, and no server name is sent, as SNI
  // carries host names only. For a host name the two calls do separate jobs: one sends it as SNI,
  // the other has the certificate checked against it.
  if (net::IP::Parse(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), host.c_str());
  } else {
    SSL_set_tlsext_host_name(s, host.c_str());
    SSL_set1_host(s, host.c_str());
  }
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, use_nothrow);
  if (hec) co_return Failf("tls handshake {}: {}", address, errorText(hec));
  co_return co_await exchange(stream);
}

asio::awaitable<Status> Exchanger::doDNSQuery(DNSRequest& r) const {
  // One generator per thread, seeded on first use, so that concurrent queries need no lock around
  // it.
  thread_local std::mt19937 gen(std::random_device{}());
  Error last("no upstream attempt");
  for (uint32_t attempt = 0; attempt < std::max<uint32_t>(tries_, 1); ++attempt) {
    // Each attempt draws independently, so a retry may hit the same upstream again. The list must
    // not be empty, as size() - 1 would wrap around.
    const Upstream& u = upstream_[std::uniform_int_distribution<size_t>(0, upstream_.size() - 1)(gen)];
    r.currentUpstream = u.entry;
    const std::string& address = u.address;
    const std::string& type = u.type;
    if (type != "tcp-tls" && type != "tcp" && type != "udp") {
      log::WritePlain(fmt::format("invalid DNS type {} in upstream {}", Quote(type), Quote(address)));
      // Ends the request at once, without using up the remaining attempts on other upstreams.
      co_return Fail("invalid DNS type");
    }
    Result<Bytes> got = Fail("no exchange");
    if (!r.packError.empty()) {
      got = Fail(r.packError);
    } else if (type == "tcp-tls") {
      // Named locals, not temporaries inside co_await: g++ 12 mishandles
      // temporaries of conditional expressions in a co_await operand.
      const std::string tlsWhat = "tcp-tls " + address;
      got = co_await bounded(tcp(address, r.request, true), timeout_, tlsWhat);
    } else if (type == "tcp" || hasQuestionType(r.request, kTypeAXFR) || !hasQuestion(r.request)) {
      // A query without a question goes over TCP too: on a shared UDP socket
      // only the question tells its answer from a stray datagram.
      const std::string tcpWhat = "tcp " + address;
      got = co_await bounded(tcp(address, r.request, false), timeout_, tcpWhat);
    } else {
      got = co_await udp(u, r.request);
      // The third byte of the header holds the TC flag at 0x02; the size test keeps the index
      // within the message.
      const bool truncated = got && got->size() > 2 && ((*got)[2] & 0x02) != 0;
      // An incremental transfer answered by a lone SOA wants the full answer over TCP.
      const bool loneSOA = got && hasQuestionType(r.request, kTypeIXFR) && singleSOA(*got);
      // A truncated answer is fetched again whole over TCP.
      if (truncated || loneSOA) {
        const std::string tcpWhat = "tcp " + address;
        // Replaces the UDP answer whatever the outcome: if TCP fails, the attempt counts as failed
        // and the truncated answer is not used.
        got = co_await bounded(tcp(address, r.request, false), timeout_, tcpWhat);
      }
    }
    if (got) {
      r.response = std::move(*got);
      co_return Ok();
    }
    // Keeps a failed request from carrying a response left over from before.
    r.response.clear();
    last = got.error();
    log::WritePlain(fmt::format("DNS error from upstream {}: {}\n", r.currentUpstream, last.Message()));
  }
  co_return std::unexpected(last);
}

}  // namespace veilgate::doh
