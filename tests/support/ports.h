// Loopback ports for peers run as child processes.
#pragma once

#include <cstdint>
#include <string>

namespace veilgate::support {

// A port on `ip` that was free for both TCP and UDP a moment ago, for a
// child process to bind; 0 when none was found.
uint16_t FreePort(const std::string& ip = "127.0.0.1");

// Whether a TCP connection to ip:port is accepted now.
bool CanConnect(const std::string& ip, uint16_t port);

}  // namespace veilgate::support
