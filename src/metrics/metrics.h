// The process-wide metrics registry: named counters and gauges, registered
// once (get-or-register) and then updated with one relaxed atomic operation.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace veilgate::metrics {

class Counter {
 public:
  void Inc() { value_.fetch_add(1, std::memory_order_relaxed); }
  void Add(int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

class Gauge {
 public:
  void Set(int64_t v) { value_.store(v, std::memory_order_relaxed); }
  void Add(int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// Registry names of the six request counters, registered at start-up in this
// order and kept in the Config record.
inline constexpr std::string_view kDNSRequestsReceived = "dns.requests.received";
inline constexpr std::string_view kDNSRequestsProxied = "dns.requests.proxied";
inline constexpr std::string_view kHTTPRequestsReceived = "http.requests.received";
inline constexpr std::string_view kHTTPRequestsProxied = "http.requests.proxied";
inline constexpr std::string_view kHTTPSRequestsReceived = "https.requests.received";
inline constexpr std::string_view kHTTPSRequestsProxied = "https.requests.proxied";

// Get-or-register; the returned pointers stay valid for the whole process.
// A name already taken by a metric of the other kind yields nullptr: names
// are fixed in the code, so that is a programming error caught by its tests.
Counter* GetOrRegisterCounter(std::string_view name);
Gauge* GetOrRegisterGauge(std::string_view name);

// Visits every registered metric under the registry lock, in registration order.
void ForEach(const std::function<void(std::string_view name, bool isCounter, int64_t value)>& fn);

}  // namespace veilgate::metrics
