// The reloadable access lists at scale: a 1,000,000-line domain list (mixed
// kinds) and a 100,000-network CIDR list. Measures the load time, the
// resident memory per entry, and Decide latency from two threads while the
// list keeps reloading in the background (the swap path under contention).
//
//   acl_lists_bench --benchmark_counters_tabular=true
//
// Counters: load_s (one load), rss_per_entry_B (resident bytes per line, read
// from /proc/self/statm), median_ns / p99_ns (per Decide call, sampled in
// batches of 8 calls), reloads (background reloads finished during the run).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "acl/cidr.h"
#include "acl/domain.h"
#include "log/logger.h"

namespace {

using namespace veilgate;

constexpr size_t kDomainLines = 1'000'000;
constexpr size_t kNetworks = 100'000;
// Each clock pair spans 8 calls, so the cost of reading the clock is spread over them. A sample is
// therefore a batch mean: one call that takes 800 ns longer raises its sample by 100 ns.
constexpr int kBatch = 8;

// The second field of statm is a count of resident pages, hence the multiplication by the page
// size. If the file can't be read, both values stay 0 and so does the result.
size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t total = 0, resident = 0;
  statm >> total >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// The process id in the name keeps two runs on one machine from overwriting or deleting each
// other's inputs.
std::string tempPath(const char* name) {
  return (std::filesystem::temp_directory_path() / fmt::format("vg-bench-{}-{}", ::getpid(), name)).string();
}

std::string label(std::mt19937_64& rng) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Lengths run from 3 to 12. The modulus 36 on the next line leaves out the array's terminating
  // zero.
  std::string s(3 + rng() % 10, 'a');
  for (char& c : s) c = kLetters[rng() % 36];
  return s;
}

const char* tld(std::mt19937_64& rng) {
  static constexpr const char* kTLDs[] = {"com.",     "net.",  "org.", "io.",
                                          "example.", "test.", "de.",  "co.uk."};
  return kTLDs[rng() % 8];
}

// The generated inputs, made once per process.
struct DomainInput {
  std::string path = tempPath("domains.csv");
  std::vector<std::string> names;  // half listed, half not
  DomainInput() {
    // A fixed seed makes repeated runs of one build load and look up the same data, so their
    // figures can be compared.
    std::mt19937_64 rng(1);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<std::string> listed;
    for (size_t i = 0; i < kDomainLines; ++i) {
      // Values 0 to 5 give a suffix line (about 60%), 6 to 8 an fqdn line (30%), and 9 a prefix
      // line (10%).
      unsigned kind = rng() % 10;
      std::string line;
      if (kind < 6) {
        std::string suffix = label(rng) + "." + tld(rng);
        line = suffix + ",suffix";
        // The stored query sits one label below the listed suffix, so finding it takes more than
        // an exact comparison. The cap of 2048 fills half of the 4096 query names.
        if (listed.size() < 2048) listed.push_back("www." + suffix);
      } else if (kind < 9) {
        std::string fqdn = label(rng) + "." + label(rng) + "." + tld(rng);
        line = fqdn + ",fqdn";
        if (listed.size() < 2048) listed.push_back(fqdn);
      } else {
        line = label(rng) + ",prefix";
      }
      out << line << '\n';
    }
    for (size_t i = 0; i < 4096; ++i) {
      // Even positions take listed names and odd ones take unlisted names: i = 4094 reads
      // listed[2047]. Hits and misses thus alternate, and 8 consecutive lookups hold four of each.
      if (i % 2 == 0 && i / 2 < listed.size()) {
        names.push_back(listed[i / 2]);
      } else {
        names.push_back("shop." + label(rng) + "." + label(rng) + ".invalid");
      }
    }
  }
  ~DomainInput() { std::filesystem::remove(path); }
};

struct CIDRInput {
  std::string path = tempPath("cidr.csv");
  std::vector<acl::Endpoint> clients;
  CIDRInput() {
    std::mt19937_64 rng(2);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (size_t i = 0; i < kNetworks; ++i) {
      const char* action = rng() % 10 < 3 ? "allow" : "reject";
      if (rng() % 10 == 0) {
        // Lengths run from 32 to 64. At /32 both random groups fall outside the mask, so such
        // lines all name the same network and enclose the longer ones, which puts overlaps and
        // duplicates in the input.
        out << fmt::format("2001:db8:{:x}:{:x}::/{},{}\n", rng() % 0x10000, rng() % 0x10000, 32 + rng() % 33,
                           action);
      } else {
        uint32_t a = static_cast<uint32_t>(rng());
        out << fmt::format("{}.{}.{}.{}/{},{}\n", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255,
                           16 + rng() % 17, action);
      }
    }
    for (size_t i = 0; i < 4096; ++i) {
      uint32_t a = static_cast<uint32_t>(rng());
      // One client in ten is IPv6, the same share as in the list. Parse is dereferenced unchecked
      // because the formatted text is a well-formed address.
      net::IP ip = i % 10 == 0
                       ? *net::IP::Parse(fmt::format("2001:db8:{:x}::{:x}", rng() % 0x10000, rng() % 0x10000))
                       : net::IP::V4({static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                                      static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)});
      clients.push_back(acl::Endpoint{ip, 443});
    }
  }
  ~CIDRInput() { std::filesystem::remove(path); }
};

// The input is built on the first call, so a run that filters these benchmarks out never pays for
// it. Initialisation of a local static is thread-safe: when both benchmark threads arrive
// together, one builds and the other waits. The file is removed at normal process exit.
DomainInput& domainInput() {
  static DomainInput input;
  return input;
}
CIDRInput& cidrInput() {
  static CIDRInput input;
  return input;
}

void quietLogs() { log::SetMinLevel(log::Level::Warn); }

// ---- load time and memory ---------------------------------------------------------

template <class List, class Load>
void measureLoad(benchmark::State& state, const std::string& path, size_t entries, Load load) {
  quietLogs();
  double seconds = 0;
  double perEntry = 0;
  for (auto _ : state) {
    ::malloc_trim(0);
    // The baseline is read after the trim, so free heap pages left by an earlier iteration are
    // handed back where possible and not counted in it.
    size_t before = residentBytes();
    // The list lives for one iteration only; its destruction at the end of the body keeps two
    // loaded lists from overlapping in the memory figure.
    auto list = std::make_unique<List>(log::Logger());
    auto start = std::chrono::steady_clock::now();
    if (!load(*list, path)) state.SkipWithError("load failed");
    // Only the load is inside this interval. The library's own time per iteration also includes
    // the trims, the statm reads and the list's destruction.
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::malloc_trim(0);
    // Read after the second trim and while the list is still alive, so the difference leans
    // towards what the list keeps, not what loading used for a while.
    perEntry = static_cast<double>(residentBytes() - before) / static_cast<double>(entries);
    benchmark::DoNotOptimize(list.get());
  }
  // Both variables are overwritten in each iteration, so the counters report the last load, not a
  // mean.
  state.counters["load_s"] = seconds;
  state.counters["rss_per_entry_B"] = perEntry;
}

void BM_DomainListLoad(benchmark::State& state) {
  measureLoad<acl::DomainList>(
      state, domainInput().path, kDomainLines,
      [](acl::DomainList& l, const std::string& p) { return l.LoadDomainsCsv(p).has_value(); });
}
// The fixed count stops the library from choosing its own number of million-line loads.
BENCHMARK(BM_DomainListLoad)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_CIDRListLoad(benchmark::State& state) {
  measureLoad<acl::CIDRList>(state, cidrInput().path, kNetworks, [](acl::CIDRList& l, const std::string& p) {
    return l.LoadCIDRCSV(p).has_value();
  });
}
BENCHMARK(BM_CIDRListLoad)->Iterations(3)->Unit(benchmark::kMillisecond);

// ---- Decide latency under reloads ----------------------------------------------------

// One list shared by the benchmark threads, reloaded without pause by a
// background thread for as long as thread 0 runs.
template <class List>
struct Shared {
  std::unique_ptr<List> list;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reloads{0};
  std::thread reloader;
};

template <class List, class Load, class Call>
void measureDecide(benchmark::State& state, Shared<List>& shared, const std::string& path, Load load,
                   Call call) {
  quietLogs();
  // The library holds all threads at the start of the timed loop until each has arrived, so thread
  // 1 can't touch the list before thread 0 has loaded it here.
  if (state.thread_index() == 0) {
    if (!shared.list) {  // loaded once for all the runs the library makes
      shared.list = std::make_unique<List>(log::Logger());
      if (!load(*shared.list, path)) state.SkipWithError("load failed");
    }
    // The previous run left this true. It must be cleared before the thread starts, or the
    // reloader would exit at once.
    shared.stop = false;
    shared.reloads = 0;
    shared.reloader = std::thread([&shared, path, load] {
      while (!shared.stop.load()) {
        load(*shared.list, path);
        ++shared.reloads;
      }
    });
  }
  std::vector<double> samples;
  // Space is reserved up front and the push below stops at capacity, so the vector never
  // reallocates between batches. Later batches still run but are not sampled.
  samples.reserve(1 << 20);
  // Thread 1 starts 977 entries ahead, so the two threads don't walk the same inputs in step.
  size_t i = static_cast<size_t>(state.thread_index()) * 977;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < kBatch; ++k) call(*shared.list, i++);
    auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    if (samples.size() < samples.capacity()) samples.push_back(ns / kBatch);
  }
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    // The percentiles index into sorted samples: with 1000 of them, the median is entry 500 and
    // the p99 entry 990. kAvgThreads then reports the mean of the threads' own percentiles, not a
    // percentile of the pooled samples.
    state.counters["median_ns"] =
        benchmark::Counter(samples[samples.size() / 2], benchmark::Counter::kAvgThreads);
    state.counters["p99_ns"] =
        benchmark::Counter(samples[samples.size() * 99 / 100], benchmark::Counter::kAvgThreads);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
  // No thread leaves the timed loop until all have finished it, so reloads continue for the whole
  // measurement.
  if (state.thread_index() == 0) {
    shared.stop = true;
    // The flag is checked only between loads, so this waits for the load in progress. Joining also
    // leaves the thread object free for the next run's assignment.
    shared.reloader.join();
    state.counters["reloads"] = static_cast<double>(shared.reloads.load());
  }
}

Shared<acl::DomainList> gDomain;
Shared<acl::CIDRList> gCIDR;

void BM_DomainDecideDuringReload(benchmark::State& state) {
  const auto& names = domainInput().names;
  measureDecide(
      state, gDomain, domainInput().path,
      [](acl::DomainList& l, const std::string& p) { return l.LoadDomainsCsv(p).has_value(); },
      [&names](acl::DomainList& l, size_t i) {
        // A fresh ConnInfo per call keeps an earlier decision from carrying over; building it and
        // setting the domain is part of the measured time.
        acl::ConnInfo info;
        info.Domain = names[i % names.size()];
        (void)l.Decide(info);
        benchmark::DoNotOptimize(info.Decision);
      });
}
// Wall-clock time decides when the run is long enough, and the reloader's work is not part of the
// benchmark threads' own time.
BENCHMARK(BM_DomainDecideDuringReload)->Threads(2)->MinTime(4.0)->UseRealTime();

void BM_CIDRDecideDuringReload(benchmark::State& state) {
  const auto& clients = cidrInput().clients;
  measureDecide(
      state, gCIDR, cidrInput().path,
      [](acl::CIDRList& l, const std::string& p) { return l.LoadCIDRCSV(p).has_value(); },
      [&clients](acl::CIDRList& l, size_t i) {
        acl::ConnInfo info;
        info.SrcIP = clients[i % clients.size()];
        (void)l.Decide(info);
        benchmark::DoNotOptimize(info.Decision);
      });
}
BENCHMARK(BM_CIDRDecideDuringReload)->Threads(2)->MinTime(2.0)->UseRealTime();

}  // namespace
