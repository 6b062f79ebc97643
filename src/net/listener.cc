#include "net/listener.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/filter.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <charconv>
#include <cstring>
#include <expected>
#include <optional>
#include <utility>

#include "base/quote.h"
#include "net/adopt.h"
#include "net/dialer.h"
#include "net/error_text.h"
#include "net/ip.h"
#include "net/spawn.h"

namespace veilgate::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

// A host name through the system resolver: the first IPv4 address, else the
// first IPv6 one. Start-up only, so blocking is fine.
Result<asio::ip::address> lookupHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0) {
    std::string why = ::gai_strerror(rc);
    if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z') why[0] = static_cast<char>(why[0] - 'A' + 'a');
    return Failf("lookup {}: {}", host, why);
  }
  std::optional<asio::ip::address> v4, v6;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && !v4) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      v4 = asio::ip::address_v4(b);
    } else if (ai->ai_family == AF_INET6 && !v6) {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
      v6 = asio::ip::address_v6(b);
    }
  }
  ::freeaddrinfo(list);
  if (v4) return *v4;
  if (v6) return *v6;
  return Failf("lookup {}: no suitable address found", host);
}

std::atomic<int> gReserve{-1};

void openReserve() {
  if (gReserve.load(std::memory_order_relaxed) >= 0) return;
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  int expected = -1;
  if (!gReserve.compare_exchange_strong(expected, fd)) ::close(fd);
}

// Out of descriptors with a connection pending: give the reserve back to
// the system, take the connection and close it (the client sees a reset
// instead of waiting in the backlog while the loop spins), then keep a
// reserve again. True when a connection was shed.
bool shedOne(int listenFd) {
  const int reserve = gReserve.exchange(-1);
  if (reserve >= 0) ::close(reserve);
  const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) ::close(fd);
  openReserve();
  return fd >= 0;
}

bool outOfDescriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE;
}

// Opens and binds one socket of the listener: the address's family, or IPv4
// when an every-address listener finds no IPv6 on the host. Returns the
// address bound.
template <class Socket, class Endpoint>
Result<Endpoint> bindOne(Socket& s, Endpoint ep, const BindAddress& where, std::string_view network,
                         std::string_view bind, bool reusePort, const ListenOptions& options) {
  boost::system::error_code ec;
  s.open(ep.protocol(), ec);
  if (ec && where.anyAddress) {
    ep = Endpoint(asio::ip::address_v4::any(), ep.port());
    ec.clear();
    s.open(ep.protocol(), ec);
  }
  if (ec) return std::unexpected(ListenError(network, bind, "socket", ec));
  if (ep.address().is_v6() && where.anyAddress) s.set_option(asio::ip::v6_only(false), ec);
  if constexpr (std::is_same_v<Socket, tcp::acceptor>)
    s.set_option(asio::socket_base::reuse_address(true), ec);
  if (reusePort) {
    const int on = 1;
    if (::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
      return std::unexpected(
          ListenError(network, bind, "setsockopt", {errno, boost::system::system_category()}));
  }
  if (options.tune) options.tune(s.native_handle());
  if (options.receiveBuffer > 0)
    s.set_option(asio::socket_base::receive_buffer_size(options.receiveBuffer), ec);
  s.bind(ep, ec);
  if (ec) return std::unexpected(ListenError(network, bind, "bind", ec));
  return ep;
}

// One socket of the listener, bound, listening (TCP) and non-blocking.
template <class Socket, class Endpoint>
Result<Endpoint> openOne(Socket& s, Endpoint ep, const BindAddress& where, std::string_view network,
                         std::string_view bind, bool reusePort, const ListenOptions& options) {
  if (auto bound = bindOne(s, ep, where, network, bind, reusePort, options); !bound) return bound;
  boost::system::error_code ec;
  if constexpr (std::is_same_v<Socket, tcp::acceptor>) {
    s.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(ListenError(network, bind, "listen", ec));
  }
  // Set before any operation, so that pending operations never change the
  // socket's mode, and so that a raw accept4 on it never blocks.
  s.non_blocking(true, ec);
  if (ec) return std::unexpected(ListenError(network, bind, "setsockopt", ec));
  const Endpoint local = s.local_endpoint(ec);
  if (ec) return std::unexpected(ListenError(network, bind, "getsockname", ec));
  return local;
}

// A classic BPF program for the socket group of `fd`: the index of the
// socket that receives a datagram is a random number modulo the group size.
std::expected<void, boost::system::error_code> spreadAtRandom(int fd, size_t sockets) {
  sock_filter code[] = {
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_RANDOM)},
      {BPF_ALU | BPF_MOD | BPF_K, 0, 0, static_cast<uint32_t>(sockets)},
      {BPF_RET | BPF_A, 0, 0, 0},
  };
  return AttachSocketChooser(fd, code);
}

template <class Bound, class Socket, class Endpoint>
Result<std::vector<Bound>> openAll(const Loops& loops, std::string_view bind, std::string_view network,
                                   const ListenOptions& options) {
  auto where = ParseBind(bind, network);
  if (!where) return std::unexpected(std::move(where.error()));
  const size_t n = options.perLoop ? loops.Size() : 1;
  // One socket alone needs no sharing: a second process binding the same
  // port then fails as it would without us.
  const bool reusePort = n > 1;
  std::vector<Bound> out;
  out.reserve(n);
  Endpoint ep(where->address, where->port);
  // SO_REUSEPORT would also let a second process of the same user join the
  // group (a second instance started by mistake would then take part of the
  // traffic in silence). A socket without it binds the address first, alone:
  // that fails with "address already in use" wherever anything holds it.
  if (reusePort && where->port != 0) {
    Socket probe(loops[0]);
    if (auto free = bindOne(probe, ep, *where, network, bind, false, options); !free)
      return std::unexpected(std::move(free.error()));
  }
  for (size_t i = 0; i < n; ++i) {
    Socket s(loops[i]);
    auto local = openOne(s, ep, *where, network, bind, reusePort, options);
    if (!local) return std::unexpected(std::move(local.error()));
    ep = *local;  // port 0 asked: the others share the first one's port
    out.push_back(Bound{&loops[i], std::move(s)});
  }
  if constexpr (std::is_same_v<Socket, udp::socket>)
    if (options.spreadDatagrams && n > 1)
      if (auto spread = spreadAtRandom(out.front().socket.native_handle(), n); !spread)
        return std::unexpected(ListenError(network, bind, "setsockopt", spread.error()));
  return out;
}

// One listening socket and the strand its accept loop and Close run on.
// Owned by its accept loop, so that it goes with its own loop.
struct AcceptSocket {
  asio::strand<asio::io_context::executor_type> strand;
  BoundTCP bound;
};

// Where the connections of one listener go. The kernel spreads them over
// the loops' sockets by a hash of their addresses, which for a few
// long-lived connections (a resolver's handful of DoT or DoH sessions) often
// puts all or most on one loop while the others idle. A connection stays on
// the loop that accepted it unless that loop has been given more than the
// one given fewest; then it moves there.
class Balance {
 public:
  explicit Balance(const std::vector<BoundTCP>& acceptors) : given_(acceptors.size()) {
    loops_.reserve(acceptors.size());
    for (const BoundTCP& a : acceptors) loops_.push_back(a.loop);
  }

  // The index of the loop for a connection accepted on loop `at`, counted as given.
  size_t Take(size_t at) {
    size_t fewest = at;
    for (size_t i = 0; i < given_.size(); ++i)
      if (given_[i].load(std::memory_order_relaxed) < given_[fewest].load(std::memory_order_relaxed))
        fewest = i;
    given_[fewest].fetch_add(1, std::memory_order_relaxed);
    return fewest;
  }
  asio::io_context& Loop(size_t i) const { return *loops_[i]; }

 private:
  std::vector<asio::io_context*> loops_;
  std::vector<std::atomic<uint64_t>> given_;
};

// An accepted descriptor on its way to another loop; closed if that loop
// stops before it runs the hand-over.
struct MovingSocket {
  int fd;
  explicit MovingSocket(int f) : fd(f) {}
  MovingSocket(MovingSocket&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  MovingSocket& operator=(MovingSocket&&) = delete;
  ~MovingSocket() {
    if (fd >= 0) ::close(fd);
  }
};

asio::any_io_executor connectionExecutor(asio::io_context& loop, AcceptOn on) {
  return on == AcceptOn::Loop ? asio::any_io_executor(loop.get_executor())
                              : asio::any_io_executor(asio::make_strand(loop));
}

// The connection on descriptor `fd`, as a socket of `loop`.
void deliver(asio::io_context& loop, MovingSocket moving, const tcp::endpoint& peer, const tcp& protocol,
             const OnAcceptFrom& onAccept, AcceptOn on) {
  tcp::socket s(connectionExecutor(loop, on));
  boost::system::error_code ec;
  AdoptOwned(s, protocol, moving.fd, ec);
  if (ec) return;  // the descriptor is closed with `moving`
  moving.fd = -1;
  onAccept(std::move(s), peer);
}

// Gives an accepted connection to the loop `balance` picks: on this loop at
// once, on another by handing over the descriptor (the socket is made
// there, so that everything it does runs on its new loop).
void handOver(MovingSocket moving, const tcp::endpoint& peer, size_t at, const tcp& protocol,
              Balance& balance, const std::shared_ptr<const OnAcceptFrom>& onAccept, AcceptOn on) {
  const size_t to = balance.Take(at);
  asio::io_context& loop = balance.Loop(to);
  if (to == at) return deliver(loop, std::move(moving), peer, protocol, *onAccept, on);
  asio::post(loop, [&loop, peer, protocol, on, onAccept, moving = std::move(moving)]() mutable {
    deliver(loop, std::move(moving), peer, protocol, *onAccept, on);
  });
}

// Connections accepted one after another before the loop runs other work.
constexpr unsigned kAcceptsInARow = 16;

// One connection from the listening socket: accept4 makes it non-blocking
// and close-on-exec in the same call (Asio's accept would need an ioctl
// for the first). Would-block when none is waiting.
boost::system::error_code acceptOne(int listenFd, tcp::endpoint& peer, int& fd) {
  for (;;) {
    socklen_t len = static_cast<socklen_t>(peer.capacity());
    fd = ::accept4(listenFd, peer.data(), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      peer.resize(len);
      return {};
    }
    // A connection that was reset while it waited is simply gone.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return {errno, boost::system::system_category()};
  }
}

struct AcceptGroup final : Accepting {
  std::vector<std::weak_ptr<AcceptSocket>> sockets;  // fixed once the loops start

  void Close() override {
    for (const auto& weak : sockets)
      if (auto socket = weak.lock())
        asio::post(socket->strand, [socket] {
          boost::system::error_code ec;
          socket->bound.acceptor.close(ec);
        });
  }
};

asio::awaitable<void> acceptLoop(std::shared_ptr<AcceptSocket> socket, size_t at,
                                 std::shared_ptr<Balance> balance, log::Logger logger,
                                 std::shared_ptr<const OnAcceptFrom> onAccept,
                                 std::shared_ptr<AcceptStats> stats, OnAcceptEnd onEnd, AcceptOn on) {
  BoundTCP& bound = socket->bound;
  tcp::acceptor& acceptor = bound.acceptor;
  const std::string local = LocalText(acceptor);
  boost::system::error_code pec;
  const tcp protocol =
      acceptor.local_endpoint(pec).protocol();  // an accepted socket's family is its listener's
  AcceptBackoff backoff;
  asio::steady_timer pause(*bound.loop);
  // Connections are taken with accept4 directly, which must not block.
  boost::system::error_code nbec;
  acceptor.native_non_blocking(true, nbec);
  unsigned inARow = 0;
  bool waitFirst = false;  // no connection was waiting, or no descriptor was free
  for (;;) {
    // accept(2) takes a descriptor before it looks for a connection, so with
    // the table full it fails at once whether or not a client waits; the
    // loop then waits for a connection to arrive instead of retrying blind,
    // as it does when none was waiting.
    if (waitFirst) {
      auto [wec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, use_nothrow);
      if (wec == asio::error::operation_aborted || wec == asio::error::bad_descriptor) break;
    }
    tcp::endpoint peer;
    int fd = -1;
    auto ec = acceptOne(acceptor.native_handle(), peer, fd);
    const bool noneWaiting = ec == asio::error::would_block || ec == asio::error::try_again;
    waitFirst = noneWaiting || outOfDescriptors(ec);
    if (noneWaiting) {
      inARow = 0;
      continue;
    }
    if (!ec) {
      if (backoff.Consecutive() > 0)
        VG_INFO(logger, fmt::format("accept tcp {}: accepting again after {} failures", local,
                                    backoff.Consecutive()));
      backoff.Succeeded();
      if (stats) stats->accepted.fetch_add(1, std::memory_order_relaxed);
      handOver(MovingSocket(fd), peer, at, protocol, *balance, onAccept, on);
      // A full backlog is taken in turns with the loop's other work.
      if (++inARow % kAcceptsInARow == 0) co_await asio::post(acceptor.get_executor(), use_nothrow);
      continue;
    }
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
    if (stats) stats->failures.fetch_add(1, std::memory_order_relaxed);
    if (backoff.Consecutive() == 0) VG_ERROR(logger, fmt::format("accept tcp {}: {}", local, ErrorText(ec)));
    if (outOfDescriptors(ec) && shedOne(acceptor.native_handle()) && stats)
      stats->shed.fetch_add(1, std::memory_order_relaxed);
    if (auto wait = backoff.Failed(); wait.count() > 0) {
      pause.expires_after(wait);
      co_await pause.async_wait(use_nothrow);
    }
  }
  VG_INFO(logger, fmt::format("accept tcp {}: closed", local));
  if (onEnd) onEnd();
}

}  // namespace

Result<BindAddress> ParseBind(std::string_view bind, std::string_view network) {
  std::string why;
  auto hp = SplitHostPort(bind, &why);
  if (!hp) return Failf("listen {}: {}", network, why);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (hp->port.empty() || ec != std::errc() || end != hp->port.data() + hp->port.size() || port > 65535)
    return Failf("listen {} {}: invalid port {}", network, bind, Quote(hp->port));

  BindAddress out;
  out.port = static_cast<uint16_t>(port);
  if (hp->host.empty()) {
    out.anyAddress = true;
    out.address = asio::ip::address_v6::any();
    return out;
  }
  boost::system::error_code perr;
  auto literal = asio::ip::make_address(hp->host, perr);
  if (!perr) {
    out.address = literal;
    return out;
  }
  auto looked = lookupHost(hp->host);
  if (!looked) return Wrap(fmt::format("listen {} {}", network, bind), std::move(looked.error()));
  out.address = *looked;
  return out;
}

Error ListenError(std::string_view network, std::string_view bind, std::string_view op,
                  const boost::system::error_code& ec) {
  return Error(fmt::format("listen {} {}: {}: {}", network, bind, op, ErrorText(ec)));
}

std::string EndpointText(const asio::ip::address& address, uint16_t port) {
  return JoinHostPort(address.to_string(), std::to_string(port));
}

std::string LocalText(const tcp::acceptor& a) {
  boost::system::error_code ec;
  const auto ep = a.local_endpoint(ec);
  return ec ? std::string("?") : EndpointText(ep.address(), ep.port());
}

std::string LocalText(const udp::socket& s) {
  boost::system::error_code ec;
  const auto ep = s.local_endpoint(ec);
  return ec ? std::string("?") : EndpointText(ep.address(), ep.port());
}

std::expected<void, boost::system::error_code> AttachSocketChooser(int fd,
                                                                   std::span<const sock_filter> code) {
  sock_fprog prog{static_cast<unsigned short>(code.size()), const_cast<sock_filter*>(code.data())};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog) != 0)
    return std::unexpected(boost::system::error_code(errno, boost::system::system_category()));
  return {};
}

Result<std::vector<BoundTCP>> OpenTCP(const Loops& loops, std::string_view bind, std::string_view network,
                                      const ListenOptions& options) {
  openReserve();
  return openAll<BoundTCP, tcp::acceptor, tcp::endpoint>(loops, bind, network, options);
}

Result<std::vector<BoundUDP>> OpenUDP(const Loops& loops, std::string_view bind, std::string_view network,
                                      const ListenOptions& options) {
  return openAll<BoundUDP, udp::socket, udp::endpoint>(loops, bind, network, options);
}

std::chrono::milliseconds AcceptBackoff::Failed() {
  ++consecutive_;
  if (consecutive_ <= kFreeRetries) return std::chrono::milliseconds(0);
  const int doublings = std::min(consecutive_ - kFreeRetries - 1, 16);
  return std::min(kMaxPause, kFirstPause * (1 << doublings));
}

Status ServeEndpoint(const Loops& loops, std::string_view bind, const log::Logger& logger,
                     const char* acceptName, const char* connectionName, ServeConnection serve,
                     std::source_location site) {
  auto acceptors = OpenTCP(loops, bind, "tcp", {.perLoop = false});
  if (!acceptors) return std::unexpected(std::move(acceptors.error()));
  StartAccepting(std::move(*acceptors), logger, acceptName,
                 [logger, connectionName, serve, site](boost::asio::ip::tcp::socket socket) {
                   auto ex = socket.get_executor();
                   Spawn(ex, connectionName, serve(std::move(socket)), logger, site);
                 });
  return Ok();
}

std::shared_ptr<Accepting> StartAccepting(std::vector<BoundTCP> acceptors, const log::Logger& logger,
                                          const char* name, OnAccept onAccept,
                                          std::shared_ptr<AcceptStats> stats, OnAcceptEnd onEnd,
                                          AcceptOn on) {
  return StartAccepting(
      std::move(acceptors), logger, name,
      OnAcceptFrom([onAccept = std::move(onAccept)](tcp::socket sock, const tcp::endpoint&) {
        onAccept(std::move(sock));
      }),
      std::move(stats), std::move(onEnd), on);
}

std::shared_ptr<Accepting> StartAccepting(std::vector<BoundTCP> acceptors, const log::Logger& logger,
                                          const char* name, OnAcceptFrom onAccept,
                                          std::shared_ptr<AcceptStats> stats, OnAcceptEnd onEnd,
                                          AcceptOn on) {
  auto group = std::make_shared<AcceptGroup>();
  group->sockets.reserve(acceptors.size());
  auto balance = std::make_shared<Balance>(acceptors);
  auto shared = std::make_shared<const OnAcceptFrom>(std::move(onAccept));
  for (size_t i = 0; i < acceptors.size(); ++i) {
    BoundTCP& a = acceptors[i];
    auto socket = std::make_shared<AcceptSocket>(AcceptSocket{asio::make_strand(*a.loop), std::move(a)});
    group->sockets.push_back(socket);
    auto strand = socket->strand;
    Spawn(strand, name, acceptLoop(std::move(socket), i, balance, logger, shared, stats, onEnd, on), logger);
  }
  return group;
}

int ReserveDescriptor() { return gReserve.load(std::memory_order_relaxed); }

}  // namespace veilgate::net
