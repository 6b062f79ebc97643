// The request counters: Counter::Inc runs on every DNS question, HTTP request
// and TLS connection, from many threads at once (one shared counter, so two
// threads also measure the cache line moving between cores). Also the
// once-a-second bridge copy and one scrape's rendering, for scale.
#include <benchmark/benchmark.h>

#include "metrics/exposition.h"
#include "metrics/metrics.h"

namespace veilgate::metrics {
namespace {

void BM_CounterInc(benchmark::State& state) {
  static Counter* counter = GetOrRegisterCounter(kDNSRequestsReceived);
  for (auto _ : state) counter->Inc();
  benchmark::DoNotOptimize(counter->Value());
}
BENCHMARK(BM_CounterInc)->Threads(1)->Threads(2)->UseRealTime();

void BM_BridgeCopySixCounters(benchmark::State& state) {
  for (std::string_view name : {kDNSRequestsReceived, kDNSRequestsProxied, kHTTPRequestsReceived,
                                kHTTPRequestsProxied, kHTTPSRequestsReceived, kHTTPSRequestsProxied})
    GetOrRegisterCounter(name)->Inc();
  PromRegistry target(/*withProcessMetrics=*/false);
  Bridge bridge("veilgate", "203.0.113.5", target);
  for (auto _ : state) bridge.Copy();
}
BENCHMARK(BM_BridgeCopySixCounters);

void BM_RenderDefaultRegistry(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(DefaultPromRegistry().Render());
}
BENCHMARK(BM_RenderDefaultRegistry);

}  // namespace
}  // namespace veilgate::metrics
