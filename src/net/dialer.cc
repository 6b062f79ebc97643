/*
 * Opens outbound TCP connections, either straight to a destination or through a SOCKS5 proxy. A
 * direct dial splits the destination text, takes an IP literal as it is or resolves the name,
 * drops addresses whose family differs from the requested local address, and tries the rest one at
 * a time until one connects. A single deadline, fixed on entry, runs through lookup and attempts
 * alike. The proxy dial reuses the direct one to reach the proxy, then runs the handshake on that
 * socket. Failures travel back as error values whose text names the step.
 */
#include "net/dialer.h"

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>
#include <vector>

#include "asio/use_nothrow.h"
#include "net/adopt.h"
#include "net/error_text.h"
#include "net/port.h"
#include "net/ready_wait.h"
#include "net/socks5.h"

namespace veilgate::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A destination among several still gets at least this long before the next
// one is tried, so a short budget is not split into useless slivers.
constexpr std::chrono::seconds kMinAttemptTime{2};

// The name lookup runs on the resolver's own thread and cannot be interrupted
// once getaddrinfo has started. Its result is handed over through shared
// state, so the dial can give up at its deadline while the lookup finishes
// on its own and only then releases that state.
struct Lookup {
  explicit Lookup(const asio::any_io_executor& ex) : resolver(ex), wake(ex) {}
  tcp::resolver resolver;
  asio::steady_timer wake;
  std::mutex mu;
  bool finished = false;
  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints;
};

// Sleeps on a timer set to the deadline, which the resolver's handler cancels to wake the
// coroutine early. The `finished` flag, not the result of the wait, tells whether an answer came.
asio::awaitable<Result<std::vector<tcp::endpoint>>> lookupHost(asio::any_io_executor ex,
                                                               const std::string& host,
                                                               const std::string& port,
                                                               Clock::time_point deadline) {
  auto lookup = std::make_shared<Lookup>(ex);
  lookup->wake.expires_at(deadline);
  // The handler holds its own reference to the shared state, so an answer that arrives after this
  // coroutine has returned still writes to live memory. `numeric_service` keeps the port from
  // being looked up as a service name.
  lookup->resolver.async_resolve(
      host, port, tcp::resolver::numeric_service,
      [lookup](const boost::system::error_code& ec, const tcp::resolver::results_type& results) {
        {
          std::lock_guard lock(lookup->mu);
          lookup->finished = true;
          lookup->ec = ec;
          for (const auto& entry : results) lookup->endpoints.push_back(entry.endpoint());
        }
        // The lock is already released here, so the woken coroutine need not wait for this handler
        // to let go of it.
        lookup->wake.cancel();
      });
  co_await lookup->wake.async_wait(use_nothrow);

  std::lock_guard lock(lookup->mu);
  const std::string where = "lookup " + host;
  // With no answer, a passed deadline means a timeout; a wait that ended before it was cut short
  // from elsewhere and counts as cancelled.
  if (!lookup->finished) {
    if (Clock::now() >= deadline) co_return Fail(where + ": i/o timeout", ErrorKind::Timeout);
    co_return Fail(where + ": operation canceled", ErrorKind::Canceled);
  }
  if (lookup->ec) co_return Fail(where + ": " + ErrorText(lookup->ec), ErrorKind::NotFound);
  if (lookup->endpoints.empty()) co_return Fail(where + ": no such host", ErrorKind::NotFound);
  co_return std::move(lookup->endpoints);
}

// Makes one attempt at one address. `ep` and `localAddr` are references, so the caller must keep
// both alive until the coroutine ends. A failure return destroys `sock`, which closes the
// descriptor it has adopted.
asio::awaitable<Result<tcp::socket>> connectOne(asio::any_io_executor ex, const tcp::endpoint& ep,
                                                const std::optional<IP>& localAddr,
                                                Clock::time_point deadline) {
  // The message's prefix is only written when the dial fails.
  auto where = [&ep] { return "dial tcp " + EndpointText(ep); };
  // Made non-blocking from the start, so Asio needs no switch of its own.
  tcp::socket sock(ex);
  boost::system::error_code ec;
  const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) ec.assign(errno, boost::system::system_category());
  if (!ec) {
    AdoptOwned(sock, ep.protocol(), fd, ec);
    // After a failed adoption the descriptor still belongs to this function and would leak if it
    // were not closed.
    if (ec) ::close(fd);
  }
  if (ec) co_return Fail(where() + ": socket: " + ErrorText(ec));
  if (localAddr) {
    sock.bind(tcp::endpoint(ToAsioAddress(*localAddr), 0), ec);
    if (ec) co_return Fail(where() + ": bind: " + ErrorText(ec));
  }
  // The connect is started here and its end awaited as writability, then
  // read from SO_ERROR: Asio's own asynchronous connect adds a poll() of
  // the socket to the same steps.
  if (::connect(sock.native_handle(), ep.data(), static_cast<socklen_t>(ep.size())) == 0)
    co_return std::move(sock);
  // EINPROGRESS is the normal answer of a non-blocking connect that is under way; another errno
  // means that the attempt has already failed.
  if (errno != EINPROGRESS)
    co_return Fail(where() + ": connect: " +
                   ErrorText(boost::system::error_code(errno, boost::system::system_category())));

  const auto [waitEc, timedOut] = co_await WaitReady(sock, tcp::socket::wait_write, deadline);
  if (timedOut) co_return Fail(where() + ": i/o timeout", ErrorKind::Timeout);
  if (waitEc == asio::error::operation_aborted)
    co_return Fail(where() + ": operation canceled", ErrorKind::Canceled);
  // Writability says that the connect has ended, not that it succeeded: a refused connection ends
  // the wait too. SO_ERROR holds the outcome, and 0 means connected.
  int soError = 0;
  socklen_t len = sizeof soError;
  if (waitEc) {
    soError = waitEc.value();
  } else if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0) {
    soError = errno;
  }
  if (soError != 0)
    co_return Fail(where() + ": connect: " +
                   ErrorText(boost::system::error_code(soError, boost::system::system_category())));
  co_return std::move(sock);
}

bool sameFamily(const tcp::endpoint& ep, const IP& ip) { return ep.address().is_v4() ? ip.Is4() : ip.Is6(); }

}  // namespace

asio::ip::address ToAsioAddress(const IP& ip) {
  if (ip.Is4()) {
    asio::ip::address_v4::bytes_type b;
    std::copy_n(ip.Bytes(), 4, b.begin());
    return asio::ip::address_v4(b);
  }
  asio::ip::address_v6::bytes_type b;
  std::copy_n(ip.Bytes(), 16, b.begin());
  unsigned long scope = 0;
  if (!ip.Zone().empty()) {
    const std::string& zone = ip.Zone();
    // A zone made up of digits alone is the scope number itself, so "3" gives 3. Anything else,
    // such as "eth0" or "3x", is looked up as an interface name, and an unknown name leaves 0,
    // meaning no scope.
    auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), scope);
    if (ec != std::errc() || end != zone.data() + zone.size()) scope = if_nametoindex(zone.c_str());
  }
  return asio::ip::address_v6(b, static_cast<asio::ip::scope_id_type>(scope));
}

std::string EndpointText(const tcp::endpoint& ep) {
  return JoinHostPort(FromAsioAddress(ep.address()).String(), std::to_string(ep.port()));
}

IP FromAsioAddress(const asio::ip::address& addr) {
  if (addr.is_v4()) return IP::V4(addr.to_v4().to_bytes());
  const auto v6 = addr.to_v6();
  std::string zone;
  if (auto scope = v6.scope_id(); scope != 0) {
    char name[IF_NAMESIZE];
    // An index that no longer has an interface name is kept as its number, which ToAsioAddress can
    // read back.
    zone = if_indextoname(scope, name) ? std::string(name) : std::to_string(scope);
  }
  return IP::V6(v6.to_bytes(), std::move(zone));
}

// The text behind `hostPort` must stay alive until the dial ends, because error messages read it
// after the coroutine has been suspended.
asio::awaitable<Result<tcp::socket>> DirectDialer::Dial(asio::any_io_executor ex, std::string_view hostPort,
                                                        DialOptions opts) {
  const auto deadline = Clock::now() + opts.connectTimeout.value_or(kDefaultConnectTimeout);
  std::string splitError;
  auto hp = SplitHostPort(hostPort, &splitError);
  if (!hp) co_return Fail("dial tcp: " + splitError);
  // Checked before the lookup, so a bad port costs no name resolution and the later dereference of
  // ParsePort has a value.
  if (!ParsePort(hp->port)) co_return Failf("dial tcp: address {}: invalid port", hostPort);

  std::vector<tcp::endpoint> endpoints;
  if (auto ip = IP::Parse(hp->host)) {
    endpoints.emplace_back(ToAsioAddress(*ip), *ParsePort(hp->port));
  } else {
    auto found = co_await lookupHost(ex, hp->host, hp->port, deadline);
    if (!found) co_return Wrap("dial tcp", std::move(found.error()));
    endpoints = std::move(*found);
  }
  if (opts.localAddr) {
    std::erase_if(endpoints, [&](const tcp::endpoint& ep) { return !sameFamily(ep, *opts.localAddr); });
    if (endpoints.empty()) co_return Failf("dial tcp {}: no suitable address found", hostPort);
  }

  // The first failure is the one reported, whatever later addresses do. It is set by the time the
  // loop ends without a connection, since an empty address list has already returned above.
  std::optional<Error> firstError;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    const auto now = Clock::now();
    if (now >= deadline) {
      if (!firstError)
        firstError = Error("dial tcp " + std::string(hostPort) + ": i/o timeout", ErrorKind::Timeout);
      break;
    }
    // The time left is shared among the addresses left, so time saved by a quick failure passes to
    // the next ones. With 30 s and three addresses the first gets 10 s; with 3 s left its share of
    // 1 s is raised to 2 s, and the next is capped at the remaining 1 s. The last address gets all
    // that is left.
    const size_t left = endpoints.size() - i;
    auto attemptDeadline = deadline;
    if (left > 1)
      attemptDeadline =
          std::min(deadline, now + std::max<Clock::duration>((deadline - now) / left, kMinAttemptTime));
    auto sock = co_await connectOne(ex, endpoints[i], opts.localAddr, attemptDeadline);
    if (sock) co_return std::move(*sock);
    // Read before the error may be moved from. Cancellation ends the whole dial instead of moving
    // on to the next address.
    const bool canceled = sock.error().Kind() == ErrorKind::Canceled;
    if (!firstError) firstError = std::move(sock.error());
    if (canceled) break;
  }
  co_return std::unexpected(std::move(*firstError));
}

asio::awaitable<Result<tcp::socket>> Socks5Dialer::Dial(asio::any_io_executor ex, std::string_view hostPort,
                                                        DialOptions opts) {
  auto limit = config_.handshakeTimeout;
  if (opts.connectTimeout) limit = std::min(limit, *opts.connectTimeout);
  // Fixed before the proxy is dialled, so the time spent connecting is taken from what the
  // handshake may use.
  const auto deadline = Clock::now() + limit;
  const std::string where = fmt::format("socks connect tcp {}->{}", config_.server, hostPort);

  DirectDialer direct;
  const DialOptions toProxy{.connectTimeout = limit};
  auto proxy = co_await direct.Dial(ex, config_.server, toProxy);
  if (!proxy) co_return Wrap(where, std::move(proxy.error()));
  auto bound = co_await Socks5Handshake(*proxy, Socks5Command::Connect, hostPort, config_.user,
                                        config_.password, deadline);
  if (!bound) co_return Wrap(where, std::move(bound.error()));
  // The handshake limit ends here: nothing bounds the relayed stream itself.
  co_return std::move(*proxy);
}

}  // namespace veilgate::net
