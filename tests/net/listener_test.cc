// The listener module: the bind rule, one socket per loop, the accept loop's
// back-off and its reserve descriptor under a lowered open-file limit, and
// the spawn helper's logging of an escaped exception.
#include "net/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/runtime.h"
#include "net/spawn.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace veilgate::net {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;

template <class F>
bool eventually(F f) {
  return support::WaitUntil(f, 5000ms, 5ms);
}

// A TCP socket made now (so it exists before the descriptor table fills)
// and connected later.
int newClient() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

bool connectTo(int fd, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// True when the peer closed or reset the connection within the limit.
bool closedByPeer(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  char c;
  const ssize_t n = ::recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST(ParseBind, Table) {
  struct Case {
    const char* bind;
    const char* address;  // empty: an error is expected
    const char* error;
    bool any;
  } cases[] = {
      {"127.0.0.1:53", "127.0.0.1", "", false},
      {"[::1]:853", "::1", "", false},
      {":8080", "::", "", true},
      {"localhost:1", "127.0.0.1", "", false},
      {"127.0.0.1", "", "listen tcp: address 127.0.0.1: missing port in address", false},
      {"127.0.0.1:http", "", "listen tcp 127.0.0.1:http: invalid port \"http\"", false},
      {"127.0.0.1:65536", "", "listen tcp 127.0.0.1:65536: invalid port \"65536\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bind);
    auto got = ParseBind(c.bind, "tcp");
    if (*c.address == '\0') {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->address.to_string(), c.address);
    EXPECT_EQ(got->anyAddress, c.any);
  }
}

TEST(AcceptBackoff, FreeRetriesThenDoublingToASecond) {
  AcceptBackoff b;
  std::vector<long> pauses;
  for (int i = 0; i < 14; ++i) pauses.push_back(b.Failed().count());
  const std::vector<long> want = {0, 0, 0, 0, 0, 5, 10, 20, 40, 80, 160, 320, 640, 1000};
  EXPECT_EQ(pauses, want);
  b.Succeeded();
  EXPECT_EQ(b.Consecutive(), 0);
  EXPECT_EQ(b.Failed().count(), 0);
}

// Every connection is accepted, on the thread of the loop its socket runs
// on, and the loops are given connections evenly whichever of their sockets
// the kernel picked (for a few long-lived connections it often picks one).
TEST(OpenTCP, OneSocketPerLoopOnOnePortAndConnectionsSpreadEvenly) {
  for (AcceptOn on : {AcceptOn::Strand, AcceptOn::Loop}) {
    Runtime rt(3);
    auto acceptors = OpenTCP(rt.GetLoops(), "127.0.0.1:0");
    ASSERT_TRUE(acceptors) << acceptors.error().Message();
    ASSERT_EQ(acceptors->size(), 3u);
    const uint16_t port = acceptors->front().acceptor.local_endpoint().port();
    for (const BoundTCP& a : *acceptors) EXPECT_EQ(a.acceptor.local_endpoint().port(), port);

    std::mutex mu;
    std::map<boost::asio::execution_context*, int> perLoop;
    std::map<boost::asio::execution_context*, std::set<std::thread::id>> threads;
    std::vector<tcp::socket> held;  // kept open, as long-lived connections are
    int wrongPeer = 0;
    int wrongMode = 0;
    auto stats = std::make_shared<AcceptStats>();
    auto accepting = StartAccepting(std::move(*acceptors), log::Logger(), "test accept",
                                    OnAcceptFrom([&](tcp::socket sock, const tcp::endpoint& peer) {
                                      auto& loop = boost::asio::query(sock.get_executor(),
                                                                      boost::asio::execution::context);
                                      std::lock_guard lock(mu);
                                      if (peer != sock.remote_endpoint())
                                        ++wrongPeer;  // also for a socket moved to another loop
                                      // Made non-blocking and close-on-exec by the accept itself,
                                      // and known to Asio as non-blocking.
                                      const int fd = sock.native_handle();
                                      if (!(::fcntl(fd, F_GETFL) & O_NONBLOCK) ||
                                          !(::fcntl(fd, F_GETFD) & FD_CLOEXEC) || !sock.native_non_blocking())
                                        ++wrongMode;
                                      threads[&loop].insert(std::this_thread::get_id());
                                      ++perLoop[&loop];
                                      held.push_back(std::move(sock));
                                    }),
                                    stats, nullptr, on);
    rt.Start();
    constexpr int kClients = 30;
    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(newClient());
      ASSERT_TRUE(connectTo(clients.back(), port));
    }
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(mu);
      return held.size() == kClients;
    })) << stats->accepted.load();
    {
      std::lock_guard lock(mu);
      // Each loop has one thread: a socket handed over but served on the
      // accepting thread would show a loop with two.
      for (const auto& [loop, ids] : threads) EXPECT_EQ(ids.size(), 1u);
      EXPECT_EQ(wrongPeer, 0);
      EXPECT_EQ(wrongMode, 0);
      ASSERT_EQ(perLoop.size(), 3u);
      // Two loops may take a connection at the same moment and both count
      // the same loop as given fewest, so allow a little more than one apart.
      for (const auto& [loop, n] : perLoop) EXPECT_NEAR(n, kClients / 3, 2);
    }
    accepting->Close();
    rt.Stop();
    held.clear();
    for (int fd : clients) ::close(fd);
  }
}

// One sender's datagrams land on every loop's socket when spread, where the
// kernel's hash of the sender's address would put them all on one.
TEST(OpenUDP, SpreadDatagramsReachEveryLoop) {
  Runtime rt(2);
  auto sockets = OpenUDP(rt.GetLoops(), "127.0.0.1:0", "udp", {.spreadDatagrams = true});
  ASSERT_TRUE(sockets) << sockets.error().Message();
  ASSERT_EQ(sockets->size(), 2u);
  const uint16_t port = sockets->front().socket.local_endpoint().port();
  const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  constexpr int kDatagrams = 200;
  for (int i = 0; i < kDatagrams; ++i)
    ASSERT_EQ(::sendto(sender, "q", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
  ::close(sender);
  int total = 0;
  for (BoundUDP& b : *sockets) {
    int got = 0;
    char c;
    while (::recv(b.socket.native_handle(), &c, 1, MSG_DONTWAIT) == 1) ++got;
    EXPECT_GT(got, kDatagrams / 4);
    total += got;
  }
  EXPECT_EQ(total, kDatagrams);
}

// A port held by a listener, of one socket or of one per loop, is a bind
// error for the next one of either shape: sharing through SO_REUSEPORT stays
// within one listener, so a second process fails instead of taking a share.
TEST(OpenListeners, ATakenPortIsABindError) {
  Runtime rt(2);
  const ListenOptions one{.perLoop = false}, perLoop{};
  for (const ListenOptions* firstShape : {&one, &perLoop})
    for (const ListenOptions* secondShape : {&one, &perLoop}) {
      SCOPED_TRACE(std::to_string(firstShape->perLoop) + "/" + std::to_string(secondShape->perLoop));
      auto tcpFirst = OpenTCP(rt.GetLoops(), "127.0.0.1:0", "tcp", *firstShape);
      ASSERT_TRUE(tcpFirst);
      const std::string tcpBind = LocalText(tcpFirst->front().acceptor);
      auto tcpSecond = OpenTCP(rt.GetLoops(), tcpBind, "tcp", *secondShape);
      ASSERT_FALSE(tcpSecond);
      EXPECT_EQ(tcpSecond.error().Message(), "listen tcp " + tcpBind + ": bind: address already in use");

      auto udpFirst = OpenUDP(rt.GetLoops(), "127.0.0.1:0", "udp", *firstShape);
      ASSERT_TRUE(udpFirst);
      const std::string udpBind = LocalText(udpFirst->front().socket);
      auto udpSecond = OpenUDP(rt.GetLoops(), udpBind, "udp", *secondShape);
      ASSERT_FALSE(udpSecond);
      EXPECT_EQ(udpSecond.error().Message(), "listen udp " + udpBind + ": bind: address already in use");
    }
}

TEST(AcceptLoop, TheClientsAddressComesWithItsSocket) {
  boost::asio::io_context io;
  auto acceptors = OpenTCP(io, "127.0.0.1:0");
  ASSERT_TRUE(acceptors);
  const uint16_t port = acceptors->front().acceptor.local_endpoint().port();
  std::atomic<uint16_t> peerPort{0};
  std::string peerAddress;
  StartAccepting(std::move(*acceptors), log::Logger(), "test accept",
                 OnAcceptFrom([&](tcp::socket, const tcp::endpoint& peer) {
                   peerAddress = peer.address().to_string();
                   peerPort = peer.port();
                 }));
  std::thread loop([&] { io.run_for(10s); });
  const int fd = newClient();
  ASSERT_TRUE(connectTo(fd, port));
  sockaddr_in own{};
  socklen_t len = sizeof own;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len), 0);
  EXPECT_TRUE(eventually([&] { return peerPort.load() != 0; }));
  io.stop();
  loop.join();
  ::close(fd);
  EXPECT_EQ(peerPort.load(), ntohs(own.sin_port));
  EXPECT_EQ(peerAddress, "127.0.0.1");
}

// The descriptor table is full: the accept loop sheds pending connections
// through its reserve descriptor instead of spinning on them, and accepts
// normally as soon as descriptors are free again.
TEST(AcceptLoop, OutOfDescriptorsShedsAndRecovers) {
  boost::asio::io_context io;
  auto acceptors = OpenTCP(io, "127.0.0.1:0");
  ASSERT_TRUE(acceptors);
  ASSERT_GE(ReserveDescriptor(), 0);
  const uint16_t port = acceptors->front().acceptor.local_endpoint().port();
  auto stats = std::make_shared<AcceptStats>();
  std::atomic<int> handed{0};
  support::LogCapture logs;
  StartAccepting(
      std::move(*acceptors), log::Logger(), "test accept", [&](tcp::socket) { ++handed; }, stats);
  std::thread loop([&] { io.run_for(20s); });

  // One connection first, while descriptors are free, so that the window
  // below holds only the failure path's own work (UBSan's first look at a
  // type there needs a descriptor; this test runs with that report off).
  const int warm = newClient();
  ASSERT_TRUE(connectTo(warm, port));
  ASSERT_TRUE(eventually([&] { return handed.load() == 1; }));
  ::close(warm);

  const int early = newClient(), late = newClient();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    filler.push_back(fd);
  }
  const int fillErrno = errno;
  // Nothing below may need a descriptor (a failure report might) until the
  // table is freed again: the results are kept and checked afterwards.
  const bool connected = connectTo(early, port);
  const bool closed = connected && closedByPeer(early, 5000ms);
  const bool shedCounted = eventually([&] { return stats->shed.load() >= 1; });
  // No spinning: with nothing pending the loop waits in the reactor. The
  // pause is the window observed, not a wait for an effect.
  const uint64_t failures = stats->failures.load();
  std::this_thread::sleep_for(300ms);
  const uint64_t failuresLater = stats->failures.load();
  const int handedWhileFull = handed.load();

  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(fillErrno, EMFILE);
  EXPECT_TRUE(connected);
  EXPECT_TRUE(closed) << "a connection the process has no descriptor for is closed";
  EXPECT_TRUE(shedCounted);
  EXPECT_EQ(failuresLater, failures);
  EXPECT_EQ(handedWhileFull, 1);
  ASSERT_TRUE(connectTo(late, port));
  EXPECT_TRUE(eventually([&] { return handed.load() == 2; }));
  EXPECT_GE(ReserveDescriptor(), 0);
  EXPECT_NE(logs.Text().find("accept tcp 127.0.0.1:" + std::to_string(port) + ": too many open files"),
            std::string::npos)
      << logs.Text();
  ::close(early);
  ::close(late);
  io.stop();
  loop.join();
}

TEST(Spawn, AnEscapedExceptionIsLoggedWithTheTaskName) {
  support::LogCapture logs;
  log::SetColor(false);
  boost::asio::io_context io;
  auto failing = []() -> boost::asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  };
  int done = 0;
  log::Logger logger;
  Spawn(io, "test failing", failing(), logger);
  Spawn(io, "test failing again", failing(), &logger, [&] { ++done; });
  io.run();
  EXPECT_EQ(done, 1);
  const std::string text = logs.Text();
  EXPECT_NE(text.find("ERR > task test failing failed error=boom"), std::string::npos) << text;
  EXPECT_NE(text.find("ERR > task test failing again failed error=boom"), std::string::npos) << text;
}

struct HookCalls {
  static inline std::atomic<int> started{0}, ended{0};
  static inline std::string lastName;
};

TEST(Spawn, HooksSeeEveryStartAndEnd) {
  static const TaskHooks hooks{[](const char* name, const std::source_location&) -> uint64_t {
                                 HookCalls::lastName = name;
                                 return static_cast<uint64_t>(++HookCalls::started);
                               },
                               [](uint64_t) { ++HookCalls::ended; }};
  SetTaskHooks(&hooks);
  boost::asio::io_context io;
  auto quick = []() -> boost::asio::awaitable<void> { co_return; };
  Spawn(io, "test quick", quick(), log::Logger());
  io.run();
  SetTaskHooks(nullptr);
  EXPECT_EQ(HookCalls::started.load(), 1);
  EXPECT_EQ(HookCalls::ended.load(), 1);
  EXPECT_EQ(HookCalls::lastName, "test quick");
}

}  // namespace
}  // namespace veilgate::net
