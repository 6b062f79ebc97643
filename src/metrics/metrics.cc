#include "metrics/metrics.h"

#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace veilgate::metrics {

namespace {

struct Entry {
  std::string name;
  std::unique_ptr<Counter> counter;  // exactly one of the two is set
  std::unique_ptr<Gauge> gauge;
};

// Lookups by string_view without building a std::string.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Registry {
  std::mutex mu;
  std::vector<Entry> entries;  // registration order; the metrics themselves never move
  std::unordered_map<std::string, size_t, NameHash, std::equal_to<>> index;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: metrics outlive every task
  return *r;
}

// Finds or adds the metric called name, under the lock (entries may move when
// the vector grows; the metrics they own do not). nullptr when the name is
// taken by the other kind.
template <class M>
M* getOrAdd(std::string_view name) {
  constexpr bool kCounter = std::is_same_v<M, Counter>;
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.index.find(name); it != r.index.end()) {
    Entry& e = r.entries[it->second];
    if constexpr (kCounter) {
      return e.counter.get();
    } else {
      return e.gauge.get();
    }
  }
  Entry e{std::string(name), nullptr, nullptr};
  M* metric = nullptr;
  if constexpr (kCounter) {
    e.counter = std::make_unique<Counter>();
    metric = e.counter.get();
  } else {
    e.gauge = std::make_unique<Gauge>();
    metric = e.gauge.get();
  }
  r.index.emplace(e.name, r.entries.size());
  r.entries.push_back(std::move(e));
  return metric;
}

}  // namespace

Counter* GetOrRegisterCounter(std::string_view name) { return getOrAdd<Counter>(name); }

Gauge* GetOrRegisterGauge(std::string_view name) { return getOrAdd<Gauge>(name); }

void ForEach(const std::function<void(std::string_view name, bool isCounter, int64_t value)>& fn) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  for (const Entry& e : r.entries) {
    if (e.counter) {
      fn(e.name, true, e.counter->Value());
    } else {
      fn(e.name, false, e.gauge->Value());
    }
  }
}

}  // namespace veilgate::metrics
