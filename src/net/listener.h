// Listening sockets for every service: one bind-address rule, one socket per
// event loop (SO_REUSEPORT), and one accept loop that backs off on errors and
// sheds a connection through a reserve descriptor when the process is out of
// descriptors, so that it never spins. Asio inside: include it from listener
// sources only.
//
// A TCP or TLS listener:
//
//   auto acceptors = net::OpenTCP(loops, bind, "tcp");
//   if (!acceptors) return std::unexpected(acceptors.error());   // "listen tcp ...: bind: ..."
//   const std::string bound = net::LocalText(acceptors->front().acceptor);
//   net::StartAccepting(std::move(*acceptors), logger, "dns tcp accept",
//                       [state](tcp::socket sock) {            // on the socket's own strand
//                         auto ex = sock.get_executor();
//                         net::Spawn(ex, "dns tcp connection", serve(state, std::move(sock)), state->log);
//                       });
//
// A UDP listener:
//
//   auto sockets = net::OpenUDP(loops, bind, "udp");
//   if (!sockets) return std::unexpected(sockets.error());
//   for (net::BoundUDP& s : *sockets)                          // one receive loop per event loop
//     net::Spawn(*s.loop, "dns udp receive", receiveLoop(state, std::move(s.socket)), state->log);
#pragma once

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "asio/use_nothrow.h"
#include "base/error.h"
#include "log/logger.h"
#include "net/runtime.h"

struct sock_filter;  // <linux/filter.h>

namespace veilgate::net {

struct BindAddress {
  boost::asio::ip::address address;
  uint16_t port = 0;
  bool anyAddress = false;  // the host was empty: every address, both families
};

// "host:port" with an IP literal, a host name (resolved now, at start-up;
// IPv4 preferred) or an empty host (every address). `network` names the
// listener in errors ("udp", "tcp").
Result<BindAddress> ParseBind(std::string_view bind, std::string_view network);

// "listen <network> <bind>: <op>: <error>".
Error ListenError(std::string_view network, std::string_view bind, std::string_view op,
                  const boost::system::error_code& ec);

// host:port, the host in brackets when it is IPv6.
std::string EndpointText(const boost::asio::ip::address& address, uint16_t port);

struct ListenOptions {
  // One socket per loop sharing the address through SO_REUSEPORT; false
  // opens one socket, on the first loop (a low-traffic endpoint).
  bool perLoop = true;
  // Called on each socket after it is opened and before it is bound.
  std::function<void(int fd)> tune;
  // UDP: the receive buffer asked for (the kernel caps it); 0 keeps the default.
  int receiveBuffer = 0;
  // UDP with one socket per loop: each datagram goes to a loop picked at
  // random instead of by a hash of the sender's address, which puts all of a
  // busy sender's datagrams on one loop. Only for datagrams that each stand
  // alone (DNS questions), never for a protocol with state per sender.
  bool spreadDatagrams = false;
};

struct BoundTCP {
  boost::asio::io_context* loop;
  boost::asio::ip::tcp::acceptor acceptor;
};
struct BoundUDP {
  boost::asio::io_context* loop;
  boost::asio::ip::udp::socket socket;
};

// Opens, binds and listens; every socket is non-blocking, dual-stack for an
// empty host (IPv4 alone where the host has no IPv6). With port 0 the first
// socket's port is shared by the others.
Result<std::vector<BoundTCP>> OpenTCP(const Loops& loops, std::string_view bind,
                                      std::string_view network = "tcp", const ListenOptions& options = {});
Result<std::vector<BoundUDP>> OpenUDP(const Loops& loops, std::string_view bind,
                                      std::string_view network = "udp", const ListenOptions& options = {});

// Attaches a classic BPF program to the SO_REUSEPORT group of `fd`: for
// each datagram or connection it returns the index of the group's socket
// (in the order they were bound) that receives it.
std::expected<void, boost::system::error_code> AttachSocketChooser(int fd, std::span<const sock_filter> code);

// The bound address as host:port.
std::string LocalText(const boost::asio::ip::tcp::acceptor& a);
std::string LocalText(const boost::asio::ip::udp::socket& s);

// Consecutive accept failures: the first few retry at once (a client that
// reset before we took it), then the pause doubles from 5 ms to 1 s.
class AcceptBackoff {
 public:
  static constexpr int kFreeRetries = 5;
  static constexpr std::chrono::milliseconds kFirstPause{5};
  static constexpr std::chrono::milliseconds kMaxPause{1000};

  std::chrono::milliseconds Failed();
  void Succeeded() { consecutive_ = 0; }
  int Consecutive() const { return consecutive_; }

 private:
  int consecutive_ = 0;
};

// What an accept loop did; read by tests and the metrics of a listener.
struct AcceptStats {
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> failures{0};
  std::atomic<uint64_t> shed{0};  // taken through the reserve descriptor and closed at once
};

// Called for each accepted connection, on the thread of the loop the socket
// runs on: the loop that accepted it, or the one given fewest connections
// of the listener so far when the accepting loop has been given more. The
// socket runs on a strand of that loop, or on the loop itself (AcceptOn).
using OnAccept = std::function<void(boost::asio::ip::tcp::socket)>;
// The same with the client's address, which accept(2) reports at no cost:
// a getpeername() per connection less for the callers that need it.
using OnAcceptFrom =
    std::function<void(boost::asio::ip::tcp::socket, const boost::asio::ip::tcp::endpoint& peer)>;

// What an accepted socket's executor is. A strand keeps a connection's tasks
// apart also on a loop that several threads run (some tests and the override
// list's DoH server run one so); a loop of the Runtime has one thread, and a
// connection whose tasks only ever run there needs no strand to pass each
// completion through.
enum class AcceptOn { Strand, Loop };

// The listening sockets of one StartAccepting call.
class Accepting {
 public:
  virtual ~Accepting() = default;
  // Closes every listening socket, each on its own loop; safe from any
  // thread and more than once. Each accept loop then ends (and reports its
  // end); connections already handed over go on.
  virtual void Close() = 0;
};

// Called once per accept loop that ended because its socket was closed, on
// that loop; not called when the loop is stopped under it.
using OnAcceptEnd = std::function<void()>;

// One accept loop per acceptor, each on its own loop, until the acceptor is
// closed or its loop stops. The first failure of a series is logged at error
// level ("accept tcp <address>: <error>"), the series' end at info level, and
// the end of a loop at info level ("accept tcp <address>: closed"). Loops
// shared by several threads are fine: each accept loop runs on a strand.
std::shared_ptr<Accepting> StartAccepting(std::vector<BoundTCP> acceptors, const log::Logger& logger,
                                          const char* name, OnAccept onAccept,
                                          std::shared_ptr<AcceptStats> stats = nullptr,
                                          OnAcceptEnd onEnd = nullptr, AcceptOn on = AcceptOn::Strand);
std::shared_ptr<Accepting> StartAccepting(std::vector<BoundTCP> acceptors, const log::Logger& logger,
                                          const char* name, OnAcceptFrom onAccept,
                                          std::shared_ptr<AcceptStats> stats = nullptr,
                                          OnAcceptEnd onEnd = nullptr, AcceptOn on = AcceptOn::Strand);

// A low-traffic endpoint (metrics, diagnostics): one socket on the first
// loop, the accept loop above, and `serve` run for each connection as a task
// named `connectionName`, registered as started where the caller called this.
// Returns the open error, for the caller to report.
using ServeConnection = boost::asio::awaitable<void> (*)(boost::asio::ip::tcp::socket);
Status ServeEndpoint(const Loops& loops, std::string_view bind, const log::Logger& logger,
                     const char* acceptName, const char* connectionName, ServeConnection serve,
                     std::source_location site = std::source_location::current());

// The descriptor kept open so that an accept loop out of descriptors can
// still take (and close) one pending connection instead of spinning on it.
// Opened by the first listener; exposed for tests.
int ReserveDescriptor();

}  // namespace veilgate::net
