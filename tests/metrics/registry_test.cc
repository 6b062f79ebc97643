// The process-wide metrics registry: get-or-register and iteration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "metrics/metrics.h"

namespace veilgate::metrics {
namespace {

using Seen = std::tuple<std::string, bool, int64_t>;

// Collects the entries whose name starts with prefix, in the order ForEach visits them. The
// registry is shared by the whole process, so each test picks a prefix of its own to leave out the
// others' metrics. Names are copied into strings so that they outlive the callback.
std::vector<Seen> snapshot(std::string_view prefix) {
  std::vector<Seen> out;
  ForEach([&](std::string_view name, bool isCounter, int64_t value) {
    if (name.starts_with(prefix)) out.emplace_back(std::string(name), isCounter, value);
  });
  return out;
}

TEST(RegistryTest, GetOrRegisterReturnsTheSameMetricForTheSameName) {
  Counter* a = GetOrRegisterCounter("registry_test.counter");
  ASSERT_NE(a, nullptr);
  a->Inc();
  a->Add(4);
  // The name is put together at run time, so the lookup has to match its characters and not the
  // address of a literal.
  Counter* again = GetOrRegisterCounter(std::string("registry_test.") + "counter");
  EXPECT_EQ(again, a);
  EXPECT_EQ(again->Value(), 5);

  Gauge* g = GetOrRegisterGauge("registry_test.gauge");
  ASSERT_NE(g, nullptr);
  g->Set(-7);
  EXPECT_EQ(GetOrRegisterGauge("registry_test.gauge"), g);
  EXPECT_EQ(g->Value(), -7);
}

TEST(RegistryTest, ANameKeepsItsKind) {
  ASSERT_NE(GetOrRegisterCounter("registry_test.kind.counter"), nullptr);
  ASSERT_NE(GetOrRegisterGauge("registry_test.kind.gauge"), nullptr);
  // The first registration fixes the kind. Asking for the other kind gives null, not a second
  // metric, so a caller that may clash has to check the pointer.
  EXPECT_EQ(GetOrRegisterGauge("registry_test.kind.counter"), nullptr);
  EXPECT_EQ(GetOrRegisterCounter("registry_test.kind.gauge"), nullptr);
}

TEST(RegistryTest, ForEachVisitsInRegistrationOrderWithKindAndValue) {
  // The order b, a, c is not alphabetical, so sorting by name would fail the check below.
  GetOrRegisterCounter("registry_test.order.b")->Add(2);
  GetOrRegisterGauge("registry_test.order.a")->Set(-3);
  // Never incremented, yet still visited, with the value 0.
  GetOrRegisterCounter("registry_test.order.c");
  GetOrRegisterCounter("registry_test.order.b")->Inc();  // no new entry
  EXPECT_THAT(
      snapshot("registry_test.order."),
      ::testing::ElementsAre(Seen{"registry_test.order.b", true, 3}, Seen{"registry_test.order.a", false, -3},
                             Seen{"registry_test.order.c", true, 0}));
}

// The request counters the listeners share: each name is a counter of its
// own, so one listener's count never moves another's.
TEST(RegistryTest, TheSixRequestCountersAreSeparateCounters) {
  const std::string_view names[] = {kDNSRequestsReceived, kDNSRequestsProxied,    kHTTPRequestsReceived,
                                    kHTTPRequestsProxied, kHTTPSRequestsReceived, kHTTPSRequestsProxied};
  std::vector<Counter*> counters;
  std::vector<int64_t> before;
  for (std::string_view name : names) {
    Counter* c = GetOrRegisterCounter(name);
    ASSERT_NE(c, nullptr) << name;
    counters.push_back(c);
    // Other code in the process may have moved these counters already, so only differences are
    // compared.
    before.push_back(c->Value());
  }
  for (size_t i = 0; i < counters.size(); ++i) {
    // Each counter gets a different amount. After the step i = 2 the differences must be 1, 2, 3,
    // 0, 0, 0; two names sharing a counter would break that pattern.
    counters[i]->Add(static_cast<int64_t>(i) + 1);
    for (size_t j = 0; j < counters.size(); ++j)
      EXPECT_EQ(counters[j]->Value() - before[j], j <= i ? static_cast<int64_t>(j) + 1 : 0) << names[j];
  }
  std::vector<std::string> seen;
  ForEach([&](std::string_view name, bool isCounter, int64_t) {
    for (std::string_view want : names)
      if (name == want && isCounter) seen.emplace_back(name);
  });
  EXPECT_EQ(seen.size(), std::size(names));
}

// Registration from many threads at once yields one metric per name and
// loses no increment; pointers stay valid while the registry grows.
TEST(RegistryTest, ConcurrentRegistrationAndIncrements) {
  constexpr int kThreads = 4, kNames = 200, kIncs = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kNames; ++i) {
        // All threads walk the same names in the same order, so they compete for the first
        // registration of each.
        Counter* c = GetOrRegisterCounter("registry_test.concurrent." + std::to_string(i));
        for (int k = 0; k < kIncs; ++k) c->Inc();
      }
    });
  }
  // Joining first makes sure that every increment is done before the values are read.
  for (auto& t : threads) t.join();
  auto seen = snapshot("registry_test.concurrent.");
  // 200 entries, not 800: the threads share them.
  ASSERT_EQ(seen.size(), static_cast<size_t>(kNames));
  for (const auto& [name, isCounter, value] : seen) {
    EXPECT_TRUE(isCounter);
    // 4 threads times 50 increments makes 200 for each name.
    EXPECT_EQ(value, kThreads * kIncs) << name;
  }
}

}  // namespace
}  // namespace veilgate::metrics
