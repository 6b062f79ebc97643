// A DNS-over-QUIC load generator on our own client, for bench/load/doq.sh
// (dnsperf has no DoQ mode). Every run is bounded in time and count.
//
//   doq_load queries    PORT CONNECTIONS INFLIGHT SECONDS [WARMUP]
//       answers over C connections, N streams in flight in all (after
//       WARMUP seconds of load and a 3-second pause, when given)
//   doq_load handshakes PORT COUNT
//       COUNT fresh connections, one query each, one at a time
//   doq_load idle       PORT COUNT HOLD_MS
//       COUNT connections, one query each, then held open HOLD_MS
// Prints one line: "<answers|handshakes|connections> N seconds S".
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "dns/wire/writer.h"
#include "doq/client.h"

namespace {

namespace asio = boost::asio;
using namespace veilgate;
using Clock = std::chrono::steady_clock;

std::vector<uint8_t> query(int i) {
  std::vector<uint8_t> out(512);
  const std::string name = "host" + std::to_string(i % 1000) + ".bench.test.";
  auto n = dns::wire::BuildQuery(out, {.id = 0, .name = name});
  out.resize(*n);
  return out;
}

std::shared_ptr<doq::Client> client(asio::io_context& io, const std::string& port,
                                    std::chrono::milliseconds keepAlive = {}) {
  doq::ClientOptions o{.endpoint = "127.0.0.1:" + port,
                       .serverName = "127.0.0.1",
                       .skipVerify = true,
                       .timeout = std::chrono::milliseconds(5000)};
  o.limits.keepAlive = keepAlive;
  auto c = doq::Client::New(io.get_executor(), std::move(o));
  if (!c) std::exit(2);
  return *c;
}

int usage() {
  std::fprintf(
      stderr,
      "usage: doq_load queries PORT CONNS INFLIGHT SECONDS [WARMUP] | handshakes PORT COUNT | idle PORT "
      "COUNT HOLD_MS\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::string mode = argv[1], port = argv[2];
  asio::io_context io(1);
  std::atomic<long> done{0};
  const auto start = Clock::now();

  if (mode == "queries" && (argc == 6 || argc == 7)) {
    const int conns = std::atoi(argv[3]), inflight = std::atoi(argv[4]);
    // With a warm-up, the connections are made and used first, then the
    // load pauses for 3 seconds (printing "warm" half a second in) so that a profiler can start
    // counting before the window.
    const auto warmup = std::chrono::seconds(argc == 7 ? std::atoi(argv[6]) : 0);
    const auto pause = warmup.count() > 0 ? std::chrono::seconds(3) : std::chrono::seconds(0);
    const auto from = start + warmup + pause;
    const auto until = from + std::chrono::seconds(std::atoi(argv[5]));
    std::vector<std::shared_ptr<doq::Client>> clients;
    for (int i = 0; i < conns; ++i) clients.push_back(client(io, port));
    for (int w = 0; w < inflight; ++w)
      asio::co_spawn(
          io,
          [&, w]() -> asio::awaitable<void> {
            auto c = clients[w % conns];
            int i = w;
            for (; Clock::now() < start + warmup; i += inflight) (void)co_await c->Exchange(query(i));
            asio::steady_timer wait(io, from);
            co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
            for (; Clock::now() < until; i += inflight)
              if (auto r = co_await c->Exchange(query(i)); r && Clock::now() <= until) ++done;
          },
          asio::detached);
    asio::steady_timer warm(io, start + warmup + std::chrono::milliseconds(500));
    if (warmup.count() > 0)
      warm.async_wait([](const boost::system::error_code&) {
        std::printf("warm\n");
        std::fflush(stdout);
      });
    // Only answers that arrived inside the window count; the window is the rate's denominator.
    io.run_until(until + std::chrono::seconds(6));
    const double secs = std::chrono::duration<double>(until - from).count();
    std::printf("answers %ld seconds %.3f\n", done.load(), secs);
  } else if (mode == "handshakes" && argc == 4) {
    const int count = std::atoi(argv[3]);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < count && Clock::now() < start + std::chrono::seconds(60); ++i) {
            auto c = client(io, port);
            if (auto r = co_await c->Exchange(query(i))) ++done;
          }
        },
        asio::detached);
    io.run_for(std::chrono::seconds(70));
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("handshakes %ld seconds %.3f\n", done.load(), secs);
  } else if (mode == "idle" && argc == 5) {
    // Opened a few at a time, so that the server's memory holds what idle
    // connections keep, not what many handshakes at once need; each pings
    // so that the server's idle limit does not close the first ones while
    // the last ones open.
    const int count = std::atoi(argv[3]);
    const int holdMs = std::atoi(argv[4]);
    constexpr int kOpening = 16;
    std::vector<std::shared_ptr<doq::Client>> clients;
    for (int i = 0; i < count; ++i) clients.push_back(client(io, port, std::chrono::milliseconds(2000)));
    std::atomic<int> left{kOpening};
    for (int w = 0; w < kOpening; ++w)
      asio::co_spawn(
          io,
          [&, w]() -> asio::awaitable<void> {
            for (int i = w; i < count && Clock::now() < start + std::chrono::seconds(60); i += kOpening)
              if (auto r = co_await clients[i]->Exchange(query(i))) ++done;
            if (--left > 0) co_return;
            std::printf("connections %ld seconds %.3f\n", done.load(),
                        std::chrono::duration<double>(Clock::now() - start).count());
            std::fflush(stdout);
            asio::steady_timer hold(io, std::chrono::milliseconds(holdMs));
            co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
            io.stop();
          },
          asio::detached);
    io.run_for(std::chrono::seconds(60) + std::chrono::milliseconds(holdMs));
  } else {
    return usage();
  }
  io.stop();
  std::fflush(stdout);
  std::_Exit(0);  // the clients die with the process; nothing to close politely
}
