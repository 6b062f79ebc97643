#include "https/relay.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <re2/re2.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <exception>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "acl/acl.h"
#include "asio/use_nothrow.h"
#include "conf/dialer.h"
#include "dns/client.h"
#include "guard/guards.h"
#include "metrics/metrics.h"
#include "net/buffer_pool.h"
#include "net/dialer.h"
#include "net/error_text.h"
#include "net/hello_reader.h"
#include "net/listener.h"
#include "net/pump.h"
#include "net/spawn.h"

namespace veilgate::https {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

using net::BufferPool;
using net::ConnText;

static_assert(BufferPool::kBufferSize >= net::kMaxHelloBytes,
              "a pooled buffer holds the largest ClientHello");

void inc(metrics::Counter* counter) {
  if (counter) counter->Inc();
}

// The client as accept(2) reported it: no getpeername() per connection.
acl::Endpoint remoteOf(const tcp::endpoint& peer) {
  return {net::FromAsioAddress(peer.address()), peer.port()};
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

// ---- the destination ---------------------------------------------------------

// A dial that goes out from this host: bounded, from the chosen source
// address when an outbound interface is configured.
asio::awaitable<Result<tcp::socket>> dialOrigin(const service::Service& service, const net::IP& dst,
                                                uint16_t port) {
  const conf::Config& config = service.Config;
  auto ex = co_await asio::this_coro::executor;
  const std::string hostPort = net::JoinHostPort(dst.String(), std::to_string(port));
  if (detail::dialsDirect(service, dst)) {
    net::DirectDialer direct;
    net::DialOptions opts;
    opts.localAddr = conf::pickSrcAddr(config, config.PreferredVersion);
    opts.connectTimeout = kDirectDialTimeout;
    co_return co_await direct.Dial(ex, hostPort, opts);
  }
  co_return co_await service.Dialer->Dial(ex, hostPort);
}

// ---- one connection ----------------------------------------------------------

// handleTLS: one accepted connection from start to end. Every way out closes
// what was opened, in this order: the destination, the pooled buffer (given
// back), the client — the reverse of the declaration order below. What went
// wrong is logged here; the returned error is for the caller to ignore.
// `localPort` is the listener's: an accepted connection's own local port is
// always its listener's, so it is not asked of each socket.
asio::awaitable<Status> handleTLS(tcp::socket client, tcp::endpoint peer, uint16_t localPort,
                                  const service::Service& service, log::Logger logger, RelayOptions options) {
  const conf::Config& config = service.Config;
  inc(service.ReceivedHTTPS);

  BufferPool::Lease buf = net::RelayBuffers().Take();
  auto hello = co_await net::ReadClientHello(client, buf.Span(), Clock::now() + options.helloTimeout);
  if (!hello) {
    VG_ERROR(logger, "failed to read from connection", log::err(hello.error()));
    co_return std::unexpected(std::move(hello.error()));
  }
  const std::span<const uint8_t> read(buf.data(), hello->n);

  auto name = net::ExtractHostname(read, hello->progress);
  if (!name) {
    VG_ERROR(logger, "failed to extract SNI", log::err(name.error()));
    co_return std::unexpected(std::move(name.error()));
  }
  if (!detail::isValidSNI(*name)) {
    VG_WARN(logger, fmt::format("Invalid SNI: {}", *name));
    co_return Fail("invalid SNI");
  }

  acl::ConnInfo info;
  info.SrcIP = remoteOf(peer);
  info.Domain = *name;
  if (auto decided = acl::MakeDecision(info, service.ACL); !decided) {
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

  uint16_t port = localPort;
  net::IP dst;
  if (info.Decision == acl::kOverride) {
    VG_DEBUG(logger, fmt::format("overriding destination with {} as per override ACL", info.DstIP.String()));
    dst = info.DstIP.ip;
    port = info.DstIP.port;
  } else {
    if (!service.DNSClient) {
      Error none("no upstream resolver");
      VG_WARN(logger, "failed to resolve domain", log::err(none), log::kv("sni", *name));
      co_return std::unexpected(std::move(none));
    }
    auto resolved = co_await service.DNSClient->lookupDomain(*name, config.PreferredVersion);
    if (!resolved) {
      VG_WARN(logger, "failed to resolve domain", log::err(resolved.error()), log::kv("sni", *name));
      co_return std::unexpected(std::move(resolved.error()));
    }
    if (guard::isSelf(config, *resolved) && !config.AllowConnToLocal) {
      VG_INFO(logger, "connection to private IP or self ignored");
      co_return Fail("destination is local");
    }
    dst = std::move(*resolved);
  }
  VG_DEBUG(logger, "connection request accepted", log::kv("sni", *name),
           log::kv("srcip", info.SrcIP.String()), log::kv("dstip", dst.String()));

  auto origin = co_await dialOrigin(service, dst, port);
  if (!origin) {
    VG_INFO(logger, fmt::format("could not connect to target with error: {}", origin.error().Message()));
    co_return std::unexpected(std::move(origin.error()));
  }
  tuneSocket(*origin);
  inc(service.ProxiedHTTPS);

  // Everything read goes on in one write: the ClientHello and whatever came
  // with it.
  auto [ec, written] =
      co_await asio::async_write(*origin, asio::buffer(read.data(), read.size()), use_nothrow);
  if (ec) {
    Error failed(fmt::format("write {}: {}", ConnText(*origin), net::ErrorText(ec)));
    VG_ERROR(logger, "failed to write ClientHello to target", log::err(failed));
    co_return std::unexpected(std::move(failed));
  }
  // An idle relay holds no buffer.
  buf.Release();

  // The copying goes on by itself, owning just the two sockets: this frame
  // (the hello's state, the name, the decision, the logger) is freed now
  // instead of staying for the life of the connection.
  net::StartRelay(std::move(client), std::move(*origin), options.splice);
  co_return Ok();
}

// The connection task. handleTLS has logged whatever went wrong, so its
// status ends here; a task that returns void also keeps g++ 12 at -O2 from
// a false "may be used uninitialized" in the status's destructor inlined
// into Asio's spawn machinery.
asio::awaitable<void> serveTLS(tcp::socket client, tcp::endpoint peer, uint16_t localPort,
                               const service::Service& service, log::Logger logger, RelayOptions options) {
  (void)co_await handleTLS(std::move(client), peer, localPort, service, std::move(logger), options);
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

bool dialsDirect(const service::Service& service, const net::IP& dst) {
  return !service.Dialer || service.Dialer->GetKind() == net::Dialer::Kind::Direct || dst.IsLoopback();
}

}  // namespace detail

Result<uint16_t> StartHTTPS(const net::Loops& loops, const service::Service& service, std::string bindAddress,
                            const log::Logger& logger, RelayOptions options) {
  log::Logger listenerLogger = logger.With("service", "https").With("listener", bindAddress);
  auto acceptors = net::OpenTCP(loops, bindAddress, "tcp", {.tune = tuneListener});
  if (!acceptors) return std::unexpected(std::move(acceptors.error()));
  boost::system::error_code ec;
  const uint16_t port = acceptors->front().acceptor.local_endpoint(ec).port();
  VG_INFO(listenerLogger, fmt::format("listening https on {}", bindAddress));
  // A connection's task, its timers and both directions of its relay run on
  // its loop's one thread, so they never race and need no strand between
  // them.
  net::StartAccepting(std::move(*acceptors), listenerLogger, "https accept",
                      net::OnAcceptFrom([&service, listenerLogger, options, port](tcp::socket socket,
                                                                                  const tcp::endpoint& peer) {
                        auto ex = socket.get_executor();
                        net::Spawn(ex, "https connection",
                                   serveTLS(std::move(socket), peer, port, service, listenerLogger, options),
                                   listenerLogger);
                      }),
                      nullptr, nullptr, net::AcceptOn::Loop);
  return port;
}

void RunHTTPS(const net::Loops& loops, const service::Service& service, std::string bindAddress,
              const log::Logger& logger) {
  auto started = StartHTTPS(loops, service, bindAddress, logger);
  if (!started)
    VG_FATAL(logger.With("service", "https").With("listener", bindAddress), started.error().Message());
}

}  // namespace veilgate::https
