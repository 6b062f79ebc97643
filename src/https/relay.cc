#include "https/relay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <array>
#include <charconv>
#include <exception>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "acl/acl.h"
#include "conf/dialer.h"
#include "dns/client.h"
#include "https/buffer_pool.h"
#include "https/client_hello.h"
#include "https/guards.h"
#include "https/pump.h"
#include "metrics/metrics.h"
#include "net/dialer.h"
#include "net/listener.h"
#include "net/spawn.h"

namespace veilgate::https {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

constexpr size_t kRecordHeader = 5;

static_assert(BufferPool::kBufferSize >= kMaxHelloBytes, "a pooled buffer holds the largest ClientHello");

uint16_t be16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

void inc(metrics::Counter* counter) {
  if (counter) counter->Inc();
}

std::string endpointText(const tcp::endpoint& ep) {
  return net::JoinHostPort(net::FromAsioAddress(ep.address()).String(), std::to_string(ep.port()));
}

// "tcp 127.0.0.1:443->127.0.0.1:50312", as socket errors name their connection.
std::string connText(const tcp::socket& s) {
  boost::system::error_code ec;
  const auto local = s.local_endpoint(ec);
  const auto remote = s.remote_endpoint(ec);
  return fmt::format("tcp {}->{}", endpointText(local), endpointText(remote));
}

// getPortFromConn: the local port of an accepted connection, 0 when the
// socket no longer knows it.
uint16_t getPortFromConn(const tcp::socket& s) {
  boost::system::error_code ec;
  const auto local = s.local_endpoint(ec);
  return ec ? 0 : local.port();
}

acl::Endpoint remoteOf(const tcp::socket& s) {
  boost::system::error_code ec;
  const auto remote = s.remote_endpoint(ec);
  if (ec) return {};
  return {net::FromAsioAddress(remote.address()), remote.port()};
}

// No Nagle delay (TLS records go out as they come) and keep-alive probes
// after 15 s of silence, so that a relay whose peer vanished without a FIN
// ends although relaying sets no idle limit. Set on the listening socket,
// they are inherited by every accepted connection at no cost per connection.
template <class Socket>
void tuneSocket(Socket& s) {
  boost::system::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  s.set_option(asio::socket_base::keep_alive(true), ec);
  const int seconds = 15;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// ---- the ClientHello phase -------------------------------------------------

struct Hello {
  size_t n = 0;  // bytes read, all of which are forwarded
  ClientHelloProgress progress;
};

// Reads until the first handshake message has arrived whole (one or more
// TLS records, any number of TCP segments), until the bytes can never become
// a ClientHello, or until 16 KiB. One deadline bounds the whole phase: each
// wait gets only what is left of it. Clients send the ClientHello right
// behind the TCP handshake, so it is usually there already when the
// connection is accepted: the reads are tried first, and the timer is armed
// only when one has to wait.
asio::awaitable<Result<Hello>> readClientHello(tcp::socket& client, std::span<uint8_t> buf,
                                               Clock::time_point helloDeadline) {
  Hello hello;
  boost::system::error_code ec;
  client.non_blocking(true, ec);
  if (ec) co_return Fail(fmt::format("read {}: {}", connText(client), net::ErrorText(ec)));
  std::optional<asio::steady_timer> deadline;
  for (;;) {
    const size_t got = client.read_some(asio::buffer(buf.data() + hello.n, buf.size() - hello.n), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      if (!deadline) {
        deadline.emplace(client.get_executor());
        deadline->expires_at(helloDeadline);
      }
      auto outcome = co_await (client.async_wait(tcp::socket::wait_read, use_nothrow) ||
                               deadline->async_wait(use_nothrow));
      if (outcome.index() == 1)
        co_return Fail(fmt::format("read {}: i/o timeout", connText(client)), ErrorKind::Timeout);
      if (auto [wec] = std::get<0>(outcome); wec)
        co_return Fail(fmt::format("read {}: {}", connText(client), net::ErrorText(wec)));
      continue;
    }
    hello.n += got;
    if (ec == asio::error::eof) co_return Fail("EOF");
    if (ec) co_return Fail(fmt::format("read {}: {}", connText(client), net::ErrorText(ec)));
    hello.progress = helloBytesNeeded(buf.first(hello.n), kMaxHelloBytes);
    // NeedMore always leaves room below the limit; the size check only
    // guards against ever reading into an empty buffer.
    if (hello.progress.state != HelloState::NeedMore || hello.n == buf.size()) co_return hello;
  }
}

// The host name of the ClientHello read. A message spread over several
// records is parsed from a contiguous copy; the bytes forwarded are the
// original ones either way. Anything that is not a complete hello is parsed
// as read, so the parser says what is wrong with it.
Result<std::string> extractHostname(std::span<const uint8_t> read, const ClientHelloProgress& progress) {
  if (progress.state != HelloState::Complete) return GetHostname(read);
  // Per thread: the parse runs to its end without suspending, and keeps no
  // reference to the copy.
  thread_local std::array<uint8_t, kMaxHelloBytes> scratch;
  return GetHostname(detail::contiguousHello(read.first(progress.bytes), scratch));
}

// ---- the destination ---------------------------------------------------------

// A dial that goes out from this host: bounded, from the chosen source
// address when an outbound interface is configured.
asio::awaitable<Result<tcp::socket>> dialOrigin(const conf::Config& config, const net::IP& dst, uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  const std::string hostPort = net::JoinHostPort(dst.String(), std::to_string(port));
  if (detail::dialsDirect(config, dst)) {
    net::DirectDialer direct;
    net::DialOptions opts;
    opts.localAddr = conf::pickSrcAddr(config, config.PreferredVersion);
    opts.connectTimeout = kDirectDialTimeout;
    co_return co_await direct.Dial(ex, hostPort, opts);
  }
  co_return co_await config.Dialer->Dial(ex, hostPort);
}

// ---- one connection ----------------------------------------------------------

// handleTLS: one accepted connection from start to end. Every way out closes
// what was opened, in this order: the destination, the pooled buffer (given
// back), the client — the reverse of the declaration order below. What went
// wrong is logged here; the returned error is for the caller to ignore.
asio::awaitable<Status> handleTLS(tcp::socket client, const conf::Config& config, log::Logger logger,
                                  RelayOptions options) {
  inc(config.ReceivedHTTPS);

  BufferPool::Lease buf = RelayBuffers().Take();
  auto hello = co_await readClientHello(client, buf.Span(), Clock::now() + options.helloTimeout);
  if (!hello) {
    VG_ERROR(logger, "failed to read from connection", log::err(hello.error()));
    co_return std::unexpected(std::move(hello.error()));
  }
  const std::span<const uint8_t> read(buf.data(), hello->n);

  auto name = extractHostname(read, hello->progress);
  if (!name) {
    VG_ERROR(logger, "failed to extract SNI", log::err(name.error()));
    co_return std::unexpected(std::move(name.error()));
  }
  if (!detail::isValidSNI(*name)) {
    VG_WARN(logger, fmt::format("Invalid SNI: {}", *name));
    co_return Fail("invalid SNI");
  }

  acl::ConnInfo info;
  info.SrcIP = remoteOf(client);
  info.Domain = *name;
  if (auto decided = acl::MakeDecision(info, config.ACL); !decided) {
    VG_ERROR(logger, "ACL decision failed", log::err(decided.error()));
    co_return decided;
  }
  if (info.Decision == acl::kReject) {
    VG_WARN(logger, fmt::format("ACL rejection srcip={}", info.SrcIP.String()));
    co_return Fail("rejected");
  }
  if (info.Decision == acl::kOriginIP) {
    VG_WARN(logger, "connection request rejected since it's not allowed as per ACL.. resetting TCP",
            log::kv("sni", *name), log::kv("srcip", info.SrcIP.String()));
    co_return Fail("left to the origin");
  }

  uint16_t port = getPortFromConn(client);
  net::IP dst;
  if (info.Decision == acl::kOverride) {
    VG_DEBUG(logger, fmt::format("overriding destination with {} as per override ACL", info.DstIP.String()));
    dst = info.DstIP.ip;
    port = info.DstIP.port;
  } else {
    if (!config.DNSClient) {
      Error none("no upstream resolver");
      VG_WARN(logger, "failed to resolve domain", log::err(none), log::kv("sni", *name));
      co_return std::unexpected(std::move(none));
    }
    auto resolved = co_await config.DNSClient->lookupDomain(*name, config.PreferredVersion);
    if (!resolved) {
      VG_WARN(logger, "failed to resolve domain", log::err(resolved.error()), log::kv("sni", *name));
      co_return std::unexpected(std::move(resolved.error()));
    }
    if (isSelf(config, *resolved) && !config.AllowConnToLocal) {
      VG_INFO(logger, "connection to private IP or self ignored");
      co_return Fail("destination is local");
    }
    dst = std::move(*resolved);
  }
  VG_DEBUG(logger, "connection request accepted", log::kv("sni", *name), log::kv("srcip", info.SrcIP.String()),
           log::kv("dstip", dst.String()));

  auto origin = co_await dialOrigin(config, dst, port);
  if (!origin) {
    VG_INFO(logger, fmt::format("could not connect to target with error: {}", origin.error().Message()));
    co_return std::unexpected(std::move(origin.error()));
  }
  tuneSocket(*origin);
  inc(config.ProxiedHTTPS);

  // Everything read goes on in one write: the ClientHello and whatever came
  // with it.
  auto [ec, written] = co_await asio::async_write(*origin, asio::buffer(read.data(), read.size()), use_nothrow);
  if (ec) {
    Error failed(fmt::format("write {}: {}", connText(*origin), net::ErrorText(ec)));
    VG_ERROR(logger, "failed to write ClientHello to target", log::err(failed));
    co_return std::unexpected(std::move(failed));
  }
  // An idle relay holds no buffer.
  buf.Release();

  co_await Relay(client, *origin, options.splice);
  co_return Ok();
}

// ---- the listener --------------------------------------------------------------

// The relay's socket options, set on each listening socket before it is bound.
void tuneListener(int fd) {
  const int on = 1, seconds = 15;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

}  // namespace

namespace detail {

bool isValidSNI(std::string_view name) {
  // The case-insensitive group covers the dotted labels only: the last label
  // must be lower case.
  static const RE2 pattern(R"(^(?i:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.)+(?:[a-z]{2,})$)");
  return RE2::FullMatch(name, pattern);
}

bool dialsDirect(const conf::Config& config, const net::IP& dst) {
  return !config.Dialer || config.Dialer->GetKind() == net::Dialer::Kind::Direct || dst.IsLoopback();
}

std::span<const uint8_t> contiguousHello(std::span<const uint8_t> hello, std::span<uint8_t> scratch) {
  if (hello.size() < kRecordHeader || kRecordHeader + be16(hello, 3) >= hello.size()) return hello;
  if (scratch.size() < hello.size()) return hello;
  // The first header, then each record's bytes up to the end of the message.
  std::copy_n(hello.begin(), kRecordHeader, scratch.begin());
  size_t out = kRecordHeader;
  for (size_t at = 0; at + kRecordHeader <= hello.size();) {
    const size_t from = at + kRecordHeader;
    const size_t to = std::min(hello.size(), from + be16(hello, at + 3));
    std::copy(hello.begin() + from, hello.begin() + to, scratch.begin() + out);
    out += to - from;
    at = to;
  }
  const size_t length = out - kRecordHeader;
  scratch[3] = static_cast<uint8_t>(length >> 8);
  scratch[4] = static_cast<uint8_t>(length);
  return scratch.first(out);
}

}  // namespace detail

Result<uint16_t> StartHTTPS(const net::Loops& loops, const conf::Config& config, std::string bindAddress,
                            const log::Logger& logger, RelayOptions options) {
  log::Logger listenerLogger = logger.With("service", "https").With("listener", bindAddress);
  auto acceptors = net::OpenTCP(loops, bindAddress, "tcp", {.tune = tuneListener});
  if (!acceptors) return std::unexpected(std::move(acceptors.error()));
  boost::system::error_code ec;
  const uint16_t port = acceptors->front().acceptor.local_endpoint(ec).port();
  VG_INFO(listenerLogger, fmt::format("listening https on {}", bindAddress));
  // Each connection runs on a strand of its own: its two copy directions
  // and timers never race.
  net::StartAccepting(std::move(*acceptors), listenerLogger, "https accept",
                      [&config, listenerLogger, options](tcp::socket socket) {
                        auto ex = socket.get_executor();
                        net::Spawn(ex, "https connection", handleTLS(std::move(socket), config, listenerLogger, options),
                                   listenerLogger);
                      });
  return port;
}

void RunHTTPS(const net::Loops& loops, const conf::Config& config, std::string bindAddress,
              const log::Logger& logger) {
  auto started = StartHTTPS(loops, config, bindAddress, logger);
  if (!started) VG_FATAL(logger.With("service", "https").With("listener", bindAddress), started.error().Message());
}

}  // namespace veilgate::https
