// What scrapers see: a small Prometheus registry of gauges with help texts,
// rendered in the text exposition format (version 0.0.4), the process
// metrics read from /proc, and the bridge that copies the metrics registry
// into it. No Asio here: the DoQ server and tests use it directly.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace veilgate::metrics {

inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

// A Prometheus gauge: a float set or increased from any thread.
class PromGauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double n) { value_.fetch_add(n, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class PromRegistry {
 public:
  explicit PromRegistry(bool withProcessMetrics) : withProcessMetrics_(withProcessMetrics) {}

  // Fails when the name is not a valid metric name or is already taken.
  Status Register(std::string_view name, std::string_view help, std::shared_ptr<PromGauge> gauge);

  // Every registered gauge (and the process metrics when enabled) as one
  // text exposition, families sorted by name.
  std::string Render() const;

 private:
  struct Family {
    std::string help;
    std::shared_ptr<PromGauge> gauge;
  };
  const bool withProcessMetrics_;
  mutable std::mutex mu_;
  std::map<std::string, Family, std::less<>> families_;
};

// The process-wide registry that the metrics endpoint exposes. It holds the
// three DNS-over-QUIC gauges from its creation on.
PromRegistry& DefaultPromRegistry();

// The DNS-over-QUIC server's gauges, registered in DefaultPromRegistry().
struct DoQGauges {
  PromGauge& queries;         // "zorvat_queries"
  PromGauge& validQueries;    // "zorvat_valid_queries"
  PromGauge& upstreamErrors;  // "zorvat_upstream_errors"
};
const DoQGauges& DoQMetrics();

// The name a registry metric is exported under: in each of namespace,
// subsystem and name every " ", ".", "-", "=" and "/" becomes "_", and the
// non-empty parts are joined with "_".
std::string ExportedName(std::string_view ns, std::string_view subsystem, std::string_view name);

// True for [a-zA-Z_:][a-zA-Z0-9_:]*.
bool ValidMetricName(std::string_view name);

// Copies every metric of the metrics registry into a gauge of `target`,
// creating each gauge the first time its metric is seen. A gauge whose
// registration fails is kept (and set) but not exposed. Not thread-safe:
// one task owns a bridge.
class Bridge {
 public:
  Bridge(std::string ns, std::string subsystem, PromRegistry& target)
      : ns_(std::move(ns)), subsystem_(std::move(subsystem)), target_(target) {}

  void Copy();

 private:
  std::string ns_;
  std::string subsystem_;
  PromRegistry& target_;
  std::unordered_map<std::string, std::shared_ptr<PromGauge>> gauges_;
  std::string key_;  // scratch, reused every copy
};

}  // namespace veilgate::metrics
