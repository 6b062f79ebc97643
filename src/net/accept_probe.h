// A probe of a TCP listener from this process: used where start-up must
// know that an endpoint opened on the event loop takes connections.
#pragma once

#include <chrono>
#include <string>

namespace veilgate::net {

// True once a TCP connection to `address` (host:port; a wildcard or empty
// host is reached through loopback) is accepted within `budget`.
bool AcceptsWithin(const std::string& address, std::chrono::milliseconds budget);

}  // namespace veilgate::net
