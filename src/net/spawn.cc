/*
 * Holds the process-wide pointer to the task hooks and turns an exception that escaped a task into
 * one error log line.
 */
#include "net/spawn.h"

#include <fmt/format.h>

namespace veilgate::net {

namespace detail {
std::atomic<const TaskHooks*> gTaskHooks{nullptr};
}

void SetTaskHooks(const TaskHooks* hooks) { detail::gTaskHooks.store(hooks, std::memory_order_release); }

void LogEscaped(const log::Logger& logger, const char* name, std::exception_ptr e) {
  // A null pointer means the task ended normally, and rethrowing null is undefined behaviour.
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    VG_ERROR(logger, fmt::format("task {} failed", name), log::kv("error", x.what()));
  } catch (...) {
    VG_ERROR(logger, fmt::format("task {} failed", name), log::kv("error", "unknown exception"));
  }
}

}  // namespace veilgate::net
