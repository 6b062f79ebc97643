// Bounded polling: what a service does after its client has seen the answer
// (a log line, a counter, a file) lands a moment later, and on a busy machine
// that moment can be long. A test waits for it with a bound instead of a
// fixed sleep.
#pragma once

#include <chrono>
#include <thread>

namespace veilgate::support {

// Checks `ready` until it holds or `limit` passes; the last check runs after
// the deadline, so a slow writer is still seen. False when it never held.
template <class F>
bool WaitUntil(F&& ready, std::chrono::milliseconds limit = std::chrono::seconds(10),
               std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return ready();
    std::this_thread::sleep_for(step);
  }
}

}  // namespace veilgate::support
