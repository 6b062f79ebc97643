/*
 * Accepts TCP connections and passes each one on to the target whose route matches the server name
 * in its ClientHello. Listen binds the socket and creates a strand, Run starts the accept loop
 * there and sleeps until it ends, and each accepted socket gets a coroutine of its own. These
 * coroutines read the route list without a lock, so it must be complete before Run. The mutex
 * covers only the accept loop's handle and the closed flag, which lets Close come before, during
 * or after the start of Run.
 */
#include "net/sni_forwarder.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "asio/use_nothrow.h"
#include "net/buffer_pool.h"
#include "net/dialer.h"
#include "net/error_text.h"
#include "net/hello_reader.h"
#include "net/ip.h"
#include "net/listener.h"
#include "net/pump.h"
#include "net/spawn.h"

namespace veilgate::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The hello is read into one pooled buffer and never grows past it.
static_assert(BufferPool::kBufferSize >= kMaxHelloBytes, "a pooled buffer holds the largest ClientHello");

std::optional<tcp::endpoint> parseEndpoint(std::string_view text) {
  auto hostPort = SplitHostPort(text);
  if (!hostPort) return std::nullopt;
  auto ip = IP::Parse(hostPort->host);
  uint16_t port = 0;
  const std::string_view p = hostPort->port;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (!ip || p.empty() || ec != std::errc() || end != p.data() + p.size()) return std::nullopt;
  return tcp::endpoint(ToAsioAddress(*ip), port);
}

}  // namespace

// Connection coroutines keep a plain pointer to this state, so it must outlive them.
struct SNIForwarder::State {
  explicit State(log::Logger lg) : logger(std::move(lg)) {}

  // Scans in the order added, so the first of two equal names wins. The pointer leads into the
  // vector and is used across suspensions; adding a route meanwhile could move the elements away.
  const ForwardRoute* find(std::string_view name) const {
    for (const ForwardRoute& r : routes)
      if (r.name == name) return &r;
    return nullptr;
  }

  asio::awaitable<void> forward(tcp::socket client);
  asio::awaitable<Status> serve();

  log::Logger logger;
  std::vector<ForwardRoute> routes;
  std::optional<asio::strand<asio::io_context::executor_type>> strand;  // where serve runs
  std::vector<BoundTCP> bound;                                          // until serve starts
  std::mutex mu;                                                        // guards the two below
  std::shared_ptr<Accepting> accepting;
  // Remembers a Close that came before there was an accept loop to close.
  bool closed = false;
  // Atomic because connections may run on different threads; they order nothing else, so relaxed
  // access is enough.
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> forwarded{0};
};

// One connection: read the hello, choose the route, connect, hand over what
// was read, relay. Every way out closes the client (and the target, once
// connected); failures are logged at debug level only, since each one ends
// only its own connection.
asio::awaitable<void> SNIForwarder::State::forward(tcp::socket client) {
  BufferPool::Lease buf = RelayBuffers().Take();
  // The deadline is fixed once for the whole hello, so a client that sends it in small pieces
  // gains no time.
  auto hello = co_await ReadClientHello(client, buf.Span(), Clock::now() + kForwardHelloTimeout);
  if (!hello) {
    VG_DEBUG(logger, "forwarder could not read a ClientHello", log::err(hello.error()));
    co_return;
  }
  // A view into buf, so the lease must be kept until these bytes are written to the target.
  const std::span<const uint8_t> read(buf.data(), hello->n);
  auto name = ExtractHostname(read, hello->progress);
  if (!name) {
    VG_DEBUG(logger, "forwarder found no server name", log::err(name.error()));
    co_return;
  }
  const ForwardRoute* route = find(*name);
  if (!route) {
    VG_DEBUG(logger, "forwarder has no route for server name", log::kv("sni", *name));
    co_return;
  }

  DirectDialer dialer;
  DialOptions opts;
  opts.connectTimeout = kForwardConnectTimeout;
  // Dialled on the client's executor, because Relay needs both sockets served by the one it runs
  // on.
  auto target = co_await dialer.Dial(client.get_executor(), route->target, opts);
  if (!target) {
    VG_DEBUG(logger, "forwarder could not connect to target", log::err(target.error()), log::kv("sni", *name),
             log::kv("target", route->target));
    co_return;
  }
  boost::system::error_code ec;
  // Only latency depends on this option, so a failure is ignored.
  target->set_option(tcp::no_delay(true), ec);
  // These bytes have already left the client's socket, and Relay sees only what follows; the
  // target must get them first.
  auto [wec, written] =
      co_await asio::async_write(*target, asio::buffer(read.data(), read.size()), use_nothrow);
  if (wec) {
    VG_DEBUG(logger, "forwarder could not write the ClientHello to target", log::kv("target", route->target));
    co_return;
  }
  // An idle relay holds no buffer.
  buf.Release();
  // Counted before the relay runs, so connections still being relayed are included.
  forwarded.fetch_add(1, std::memory_order_relaxed);
  co_await Relay(client, *target);
}

SNIForwarder::SNIForwarder(log::Logger logger) : state_(std::make_unique<State>(std::move(logger))) {}

// Defined here, where State is complete; unique_ptr needs that to delete it.
SNIForwarder::~SNIForwarder() = default;

void SNIForwarder::AddRoute(std::string name, std::string target) {
  state_->routes.push_back(ForwardRoute{std::move(name), std::move(target)});
}

const std::vector<ForwardRoute>& SNIForwarder::Routes() const { return state_->routes; }

Result<uint16_t> SNIForwarder::Listen(asio::io_context& io, std::string_view bindAddress) {
  State& s = *state_;
  // The strand is set only once binding has succeeded, so a failed Listen can be tried again.
  if (s.strand) return Fail("forwarder is already listening");
  // Only a check: it refuses host names before OpenTCP gets the text.
  if (!parseEndpoint(bindAddress)) return Failf("listen tcp {}: not an IP address with a port", bindAddress);
  // Set on the listener, no-delay is inherited by every accepted socket.
  const ListenOptions options{.perLoop = false, .tune = [](int fd) {
                                const int on = 1;
                                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                              }};
  auto bound = OpenTCP(io, bindAddress, "tcp", options);
  if (!bound) return std::unexpected(std::move(bound.error()));
  // Read back from the socket, since a bind to port 0 leaves the choice to the system.
  const uint16_t port = bound->front().acceptor.local_endpoint().port();
  s.strand.emplace(asio::make_strand(io));
  s.bound = std::move(*bound);
  return port;
}

// Runs on the forwarder's strand: starts the shared accept loop and waits
// for it to end.
asio::awaitable<Status> SNIForwarder::State::serve() {
  // Serves as an event, not a clock: it never expires by itself, and cancelling it wakes serve.
  // The cancel is posted to the strand, which serve occupies until it suspends in the wait below.
  // It therefore cannot run too early, when there would be no wait to cancel and serve would sleep
  // on.
  asio::steady_timer ended(*strand, asio::steady_timer::time_point::max());
  auto accepting = StartAccepting(
      std::move(bound), logger, "override forwarder accept",
      [this](tcp::socket socket) {
        accepted.fetch_add(1, std::memory_order_relaxed);
        // Taken before the socket is moved into the coroutine.
        auto ex = socket.get_executor();
        Spawn(ex, "override forwarder connection", forward(std::move(socket)), logger);
      },
      nullptr, [this, &ended] { asio::post(*strand, [&ended] { ended.cancel(); }); });
  // Run reads an empty list as "already running".
  bound.clear();
  {
    // Close sets its flag under the same lock. Either it finds the handle stored here, or this
    // code finds the flag set, so a Close during start-up is not lost.
    std::lock_guard lock(mu);
    this->accepting = accepting;
    if (closed) accepting->Close();
  }
  // Being cancelled is the expected end, so the error is not looked at.
  co_await ended.async_wait(use_nothrow);
  co_return Ok();
}

asio::awaitable<Status> SNIForwarder::Run() {
  State& s = *state_;
  if (!s.strand) co_return Fail("forwarder is not listening");
  if (s.bound.empty()) co_return Fail("forwarder is already running");
  // Moves to the forwarder's strand for serve, whatever executor the caller is on.
  co_return co_await asio::co_spawn(*s.strand, s.serve(), asio::use_awaitable);
}

// Before Run this only sets the flag, and serve closes the accept loop as soon as it has one. The
// flag is never reset, so a closed forwarder stays closed.
void SNIForwarder::Close() {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  s.closed = true;
  if (s.accepting) s.accepting->Close();
}

uint64_t SNIForwarder::AcceptedForTest() const { return state_->accepted.load(std::memory_order_relaxed); }
uint64_t SNIForwarder::ForwardedForTest() const { return state_->forwarded.load(std::memory_order_relaxed); }

}  // namespace veilgate::net
