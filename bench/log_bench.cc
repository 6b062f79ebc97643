// Cost of the process logger: a call below the minimum level, and a whole
// info line with three fields written to /dev/null. The allocs counter
// counts heap allocations per line once warm (expected 0).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "log/logger.h"

namespace {

std::atomic<long> gAllocations{0};

}  // namespace

// Counting every allocation of this program is the simplest way to see that
// the steady state allocates nothing.
void* operator new(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace veilgate;

class DevNull {
 public:
  DevNull() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) { log::SetOutputFdForTest(fd_); }
  ~DevNull() {
    log::SetOutputFdForTest(STDERR_FILENO);
    ::close(fd_);
  }

 private:
  int fd_;
};

void BM_DisabledDebug(benchmark::State& state) {
  log::SetMinLevel(log::Level::Info);
  log::Logger lg = log::Logger().With("conn", "42");
  std::string sni = "www.example.org";
  long n = 0;
  for (auto _ : state) {
    VG_DEBUG(lg, "relay ended", log::kv("sni", sni), log::kv("up", n), log::kv("down", n + 1));
    benchmark::DoNotOptimize(n);
    ++n;
  }
  log::SetMinLevel(log::Level::Debug);
}
BENCHMARK(BM_DisabledDebug);

// state.range(0): colour on; state.range(1): source locations on.
void BM_EnabledInfoThreeFields(benchmark::State& state) {
  DevNull sink;
  log::SetMinLevel(log::Level::Info);
  log::SetColor(state.range(0) != 0);
  log::SetSourceLocations(state.range(1) != 0);
  log::Logger lg;
  std::string sni = "www.example.org";
  long n = 0;
  VG_INFO(lg, "warm-up");
  long before = gAllocations.load();
  for (auto _ : state) {
    VG_INFO(lg, "relay ended", log::kv("sni", sni), log::kv("up", n), log::kv("down", 1234567));
    ++n;
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(gAllocations.load() - before),
                                                benchmark::Counter::kAvgIterations);
  log::SetMinLevel(log::Level::Debug);
  log::SetColor(false);
  log::SetSourceLocations(false);
}
BENCHMARK(BM_EnabledInfoThreeFields)->ArgNames({"color", "loc"})->Args({0, 0})->Args({1, 1});

// Baseline: the write(2) of a line of the same length alone, to tell the
// logger's own work from the system call's.
void BM_RawWriteBaseline(benchmark::State& state) {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  char line[96] = {};
  for (auto _ : state) benchmark::DoNotOptimize(::write(fd, line, sizeof line));
  ::close(fd);
}
BENCHMARK(BM_RawWriteBaseline);

// With context from With() on top: five fields to sort per line.
void BM_EnabledInfoWithContext(benchmark::State& state) {
  DevNull sink;
  log::SetMinLevel(log::Level::Info);
  log::SetColor(false);
  log::Logger lg = log::Logger().With("conn", "42").With("listener", "https");
  long n = 0;
  VG_INFO(lg, "warm-up");
  long before = gAllocations.load();
  for (auto _ : state) {
    VG_INFO(lg, "relay ended", log::kv("sni", "www.example.org"), log::kv("up", n), log::kv("down", 7));
    ++n;
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(gAllocations.load() - before),
                                                benchmark::Counter::kAvgIterations);
  log::SetMinLevel(log::Level::Debug);
}
BENCHMARK(BM_EnabledInfoWithContext);

}  // namespace
