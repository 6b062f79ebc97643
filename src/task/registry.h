// The task registry: every long-lived coroutine (listener, connection, list
// loader, watcher) is registered for as long as it runs, with its name, where
// it was started, when, and what it waits on while parked. The diagnostics
// read it to describe what the process is doing.
#pragma once

#include <atomic>
#include <cstdint>
#include <source_location>
#include <string>
#include <vector>

namespace veilgate::task {

// The hook pair of a spawn helper: Started registers a task and returns its
// token (never 0), Ended takes it back. The record lives in a slot of a
// pool that grows in chunks and never shrinks, so a warm process registers
// without allocating; a slot is linked into one of a few shards picked by
// the starting thread, so starts on different threads do not contend.
uint64_t Started(const char* name, const std::source_location& site);
void Ended(uint64_t token);

// Marks the task of token as waiting on `what` (a string literal), or as
// running again with nullptr. One relaxed store.
void SetWaiting(uint64_t token, const char* what);

// A task's registration for the life of a scope, for code that starts its
// own coroutine frames: `task::Record self("leak watcher");`.
class Record {
 public:
  explicit Record(const char* name, std::source_location site = std::source_location::current())
      : token_(Started(name, site)) {}
  ~Record() { Ended(token_); }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  void Park(const char* what) { SetWaiting(token_, what); }
  void Unpark() { SetWaiting(token_, nullptr); }

 private:
  uint64_t token_;
};

// Marks the record parked on `what` for the life of the scope, typically one
// co_await: `{ task::Parked p(rec, "accept"); co_await acceptor.async_accept(...); }`.
class Parked {
 public:
  Parked(Record& record, const char* what) : record_(record) { record_.Park(what); }
  ~Parked() { record_.Unpark(); }
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;

 private:
  Record& record_;
};

// A copy of one record, taken under its shard's lock.
struct TaskInfo {
  std::string name;
  std::string file;
  std::string function;
  uint32_t line = 0;
  int64_t startedUnixNanos = 0;
  std::string waitingOn;  // empty while running or runnable
};

// Every task alive at the moment of the call (each shard read in turn).
std::vector<TaskInfo> Tasks();

// How many tasks are registered now.
size_t Count();

// ---- Threads -----------------------------------------------------------------

// Records the calling thread's stack as the place where an operating-system
// thread is being created; call it just before creating one. Keeps the first
// kMaxThreadStacks records.
void NoteThreadCreate();

inline constexpr size_t kMaxStackDepth = 32;
inline constexpr size_t kMaxThreadStacks = 256;

struct ThreadStack {
  std::vector<uintptr_t> pcs;  // innermost first
};
std::vector<ThreadStack> ThreadCreateStacks();

}  // namespace veilgate::task
