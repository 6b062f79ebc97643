// The standard process metrics, read from /proc at scrape time.
#pragma once

#include <optional>

namespace veilgate::metrics {

struct ProcessSample {
  double cpuSecondsTotal = 0;  // user + system
  double residentMemoryBytes = 0;
  double virtualMemoryBytes = 0;
  double openFds = 0;
  double maxFds = 0;            // soft limit; +Inf when unlimited
  double startTimeSeconds = 0;  // since the Unix epoch
};

// nullopt when /proc cannot be read (the metrics are then left out).
std::optional<ProcessSample> ReadProcessSample();

}  // namespace veilgate::metrics
