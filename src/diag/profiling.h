// The profiling switch of the command line (--prof): starts the recording of
// one kind of profile for the life of the process and returns the stopper
// that completes it.
#pragma once

#include <functional>
#include <string>

#include "log/logger.h"

namespace veilgate::diag {

using Stopper = std::function<void()>;

// Starts the profiling mode named by mode ("" for none) and returns its
// stopper, or an empty function when there is nothing to stop. argv is the
// process's own command line: the wall-clock mode restarts the program once
// with the profiler's real-time timer switched on, which the profiler only
// reads when the process starts; the mem mode and TCMALLOC_SAMPLE_PARAMETER
// (the sampled heap of the diagnostic endpoint) restart it once with
// tcmalloc preloaded, as the allocation profiles come with tcmalloc.
//
// While a recording mode is active, SIGINT stops the profile, logs
// "profile: caught interrupt, stopping profiles" and ends the process with
// status 0.
Stopper enableProfile(const std::string& mode, char** argv, const log::Logger& logger);

// Whether the allocation profiler is linked into this build.
bool HeapProfilerLinked();

}  // namespace veilgate::diag
