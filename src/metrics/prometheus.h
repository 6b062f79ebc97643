// The Prometheus side of the metrics: the once-a-second bridge from the
// metrics registry into the exposition registry, and the HTTP endpoint that
// serves the exposition.
#pragma once

#include <string>

#include "log/logger.h"
#include "net/runtime.h"

namespace veilgate::metrics {

// Starts two tasks on the first loop and returns at once:
//  - the bridge, which copies every registry metric into a gauge named
//    veilgate_<publicIPv4>_<name> (ExportedName) one second after the start and
//    every second after that;
//  - the endpoint, an HTTP/1.1 server on bindAddress (host:port) answering
//    every path and method with the exposition of DefaultPromRegistry().
// A failure to listen is logged at error level and ends only the endpoint.
// Both run until the loops stop. An empty bindAddress starts nothing.
void StartPrometheus(const net::Loops& loops, std::string bindAddress, std::string publicIPv4,
                     log::Logger logger);

}  // namespace veilgate::metrics
