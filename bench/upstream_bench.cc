// The upstream resolver under load: PerformExternalAQuery against a local
// knotd over UDP (a fresh socket per query), TCP (one pipelined connection)
// and TLS (one pipelined session through dnsdist), with 1 and 64 queries in
// flight. Reports queries per second (items_per_second) and the median
// latency of one query in microseconds. The peers are started once, on
// loopback, by the same helpers the tests use; bench/load/upstream.sh
// prints dnsperf's figures against the same kind of knotd beside these.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

#include "dns/client.h"
#include "support/peers.h"

namespace {

namespace asio = boost::asio;
namespace support = veilgate::support;
using Clock = std::chrono::steady_clock;

struct Peers {
  Peers() {
    if (!knot.Ready()) return;
    dot = std::make_unique<support::DnsdistTLS>(knot);
    if (dot->Ready()) ::setenv("SSL_CERT_FILE", dot->CA().c_str(), 1);
  }
  support::Knot knot{"up.test.", support::TestZone()};
  std::unique_ptr<support::DnsdistTLS> dot;
};

Peers& peers() {
  static Peers p;
  return p;
}

// Queries each worker sends one after another in one benchmark iteration.
constexpr int kPerWorker = 32;

asio::awaitable<void> worker(const veilgate::dns::DNSClient& client, std::vector<double>& latencies,
                             int& failures) {
  for (int i = 0; i < kPerWorker; ++i) {
    const auto start = Clock::now();
    auto answer = co_await client.PerformExternalAQuery(i % 2 ? "www.up.test." : "v4only.up.test.", 1);
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!answer || answer->size() != 1) ++failures;
  }
}

void upstream(benchmark::State& state, const std::string& scheme) {
  Peers& p = peers();
  if (!p.knot.Ready() || (scheme == "tls" && !(p.dot && p.dot->Ready()))) {
    state.SkipWithError("knotd or dnsdist did not start");
    return;
  }
  const std::string address = scheme == "tls" ? p.dot->Address() : p.knot.Address();
  veilgate::conf::Config config;
  auto client = veilgate::dns::NewDNSClient(config, scheme + "://" + address, false, "");
  if (!client) {
    state.SkipWithError(client.error().Message().c_str());
    return;
  }
  const int inflight = static_cast<int>(state.range(0));
  asio::io_context io;  // one thread, like one core of the service
  std::vector<double> latencies;
  latencies.reserve(1 << 20);
  int failures = 0;
  for (auto _ : state) {
    int running = inflight;
    for (int w = 0; w < inflight; ++w)
      asio::co_spawn(io, worker(*client, latencies, failures), [&](std::exception_ptr) {
        if (--running == 0) io.stop();
      });
    io.restart();
    io.run();
  }
  state.SetItemsProcessed(state.iterations() * inflight * kPerWorker);
  if (!latencies.empty()) {
    auto mid = latencies.begin() + static_cast<std::ptrdiff_t>(latencies.size() / 2);
    std::nth_element(latencies.begin(), mid, latencies.end());
    state.counters["median_us"] = *mid;
    auto p99 = latencies.begin() + static_cast<std::ptrdiff_t>(latencies.size() * 99 / 100);
    std::nth_element(latencies.begin(), p99, latencies.end());
    state.counters["p99_us"] = *p99;
  }
  state.counters["failures"] = failures;
}

void BM_UpstreamUDP(benchmark::State& state) { upstream(state, "udp"); }
void BM_UpstreamTCP(benchmark::State& state) { upstream(state, "tcp"); }
void BM_UpstreamTLS(benchmark::State& state) { upstream(state, "tls"); }

BENCHMARK(BM_UpstreamUDP)->Arg(1)->Arg(64)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_UpstreamTCP)->Arg(1)->Arg(64)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_UpstreamTLS)->Arg(1)->Arg(64)->UseRealTime()->MinTime(1.0);

}  // namespace
