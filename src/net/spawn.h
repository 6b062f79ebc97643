// The one place service tasks start. Every long-lived or per-connection
// coroutine goes through Spawn: it has a name (a string literal) and a start
// site, and whatever escapes it is logged at error level as
// "task <name> failed" instead of being dropped by a bare completion token.
//
//   net::Spawn(executor, "dns udp receive", receiveLoop(...), logger);
//
// The per-message form takes the logger by pointer (it must outlive the
// task: let `done` keep its owner alive) and calls `done` after logging, so
// a pooled task object can go back to its pool there.
//
// A task registry (diagnostics) may observe every start and end through
// SetTaskHooks; without one, a spawn costs one relaxed load more.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <cstdint>
#include <exception>
#include <source_location>
#include <utility>

#include "log/logger.h"

namespace veilgate::net {

struct TaskHooks {
  // Returns a token handed back to ended (0 when not tracked).
  uint64_t (*started)(const char* name, const std::source_location& site) = nullptr;
  void (*ended)(uint64_t token) = nullptr;
};

// Installs the hooks (nullptr removes them); tasks already running are not
// reported. The hooks must stay valid for the life of the process.
void SetTaskHooks(const TaskHooks* hooks);

// Logs what escaped a task: "task <name> failed" with the exception's text.
void LogEscaped(const log::Logger& logger, const char* name, std::exception_ptr e);

namespace detail {
extern std::atomic<const TaskHooks*> gTaskHooks;

inline uint64_t taskStarted(const char* name, const std::source_location& site) {
  const TaskHooks* h = gTaskHooks.load(std::memory_order_relaxed);
  return h && h->started ? h->started(name, site) : 0;
}
inline void taskEnded(uint64_t token) {
  if (token == 0) return;
  const TaskHooks* h = gTaskHooks.load(std::memory_order_relaxed);
  if (h && h->ended) h->ended(token);
}
}  // namespace detail

struct NoDone {
  void operator()() const {}
};

// A long-lived or per-connection task; keeps a copy of the logger. A
// task's own result, if it has one, is dropped: it reports for itself.
template <class Executor, class T>
void Spawn(Executor&& ex, const char* name, boost::asio::awaitable<T> work, log::Logger logger,
           std::source_location site = std::source_location::current()) {
  const uint64_t token = detail::taskStarted(name, site);
  boost::asio::co_spawn(std::forward<Executor>(ex), std::move(work),
                        [name, token, logger = std::move(logger)](std::exception_ptr e, auto&&...) {
                          LogEscaped(logger, name, e);
                          detail::taskEnded(token);
                        });
}

// A per-message task: `logger` must outlive it; `done()` runs last.
template <class Executor, class Done>
void Spawn(Executor&& ex, const char* name, boost::asio::awaitable<void> work, const log::Logger* logger,
           Done&& done, std::source_location site = std::source_location::current()) {
  const uint64_t token = detail::taskStarted(name, site);
  boost::asio::co_spawn(std::forward<Executor>(ex), std::move(work),
                        [name, token, logger, done = std::forward<Done>(done)](std::exception_ptr e) mutable {
                          LogEscaped(*logger, name, e);
                          detail::taskEnded(token);
                          done();
                        });
}

}  // namespace veilgate::net
