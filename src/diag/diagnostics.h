// The diagnostics that start with the service: the diagnostic HTTP endpoint
// on bind_pprof and the periodic leak check.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"

namespace boost::asio {
class io_context;
}

namespace veilgate::metrics {
class Gauge;
}

namespace veilgate::diag {

// Fired once at shutdown (and harmlessly again on the way out); whatever was
// registered with OnFire runs on the first Fire, or at once if already fired.
class CancelSignal {
 public:
  void Fire();
  void OnFire(std::function<void()> fn);

 private:
  std::mutex lock_;
  bool fired_ = false;
  std::vector<std::function<void()>> handlers_;
};

// Registers every task started through the spawn helper in the task
// registry (name, start site, start time) for the life of the process.
void RegisterTasksAtSpawn();

// True when address splits as host:port and the host is "localhost" or an
// IP address in 127.0.0.0/8 or ::1.
bool isLoopbackAddr(std::string_view address);

struct DiagnosticsSettings {
  std::string bindPprof;
  std::chrono::nanoseconds taskLeakInterval{0};
  std::string profMode;  // the --prof text
};

// Start-up's diagnostics step: the leak-detection warning, the endpoint, the
// gauge and the watcher. Returns at once; the tasks run on io.
void StartDiagnostics(boost::asio::io_context& io, const DiagnosticsSettings& settings,
                      std::shared_ptr<CancelSignal> cancel, const log::Logger& logger);

// The leak watcher: a check every interval (the first one interval after the
// start) until cancel fires or a check fails.
void WatchTaskLeaks(boost::asio::io_context& io, std::shared_ptr<CancelSignal> cancel,
                    std::chrono::nanoseconds interval, metrics::Gauge* gauge, const log::Logger& logger);

// The endpoint alone: serves the diagnostic paths on address until io stops.
void ServePprof(boost::asio::io_context& io, std::string address, const log::Logger& logger);

}  // namespace veilgate::diag
