// The cost the task registry adds to every task: registering and ending a
// record (once per task), and marking it parked around a wait (once per
// co_await that is marked), beside the allocation a task costs anyway.
#include <benchmark/benchmark.h>

#include <memory>

#include "task/registry.h"

namespace {

using veilgate::task::Parked;
using veilgate::task::Record;

// A task's record lives in its coroutine frame: construct and destroy in place.
void BM_RecordStartEnd(benchmark::State& state) {
  for (auto _ : state) {
    Record r("bench task");
    benchmark::DoNotOptimize(&r);
  }
}
BENCHMARK(BM_RecordStartEnd)->Threads(1)->Threads(2)->Threads(4);

// For scale: one heap allocation of a small coroutine frame.
void BM_FrameAllocation(benchmark::State& state) {
  for (auto _ : state) {
    auto p = std::make_unique<char[]>(256);
    benchmark::DoNotOptimize(p.get());
  }
}
BENCHMARK(BM_FrameAllocation)->Threads(1)->Threads(2)->Threads(4);

void BM_Park(benchmark::State& state) {
  Record r("bench task");
  for (auto _ : state) {
    Parked p(r, "read");
    benchmark::DoNotOptimize(&p);
  }
}
BENCHMARK(BM_Park);

// Starting and ending tasks while 10000 others are alive (a busy relay).
void BM_RecordStartEndBusy(benchmark::State& state) {
  std::vector<std::unique_ptr<Record>> alive;
  if (state.thread_index() == 0)
    for (int i = 0; i < 10000; ++i) alive.push_back(std::make_unique<Record>("idle connection"));
  for (auto _ : state) {
    Record r("bench task");
    benchmark::DoNotOptimize(&r);
  }
}
BENCHMARK(BM_RecordStartEndBusy)->Threads(1)->Threads(2);

}  // namespace
