// The task registry: every long-lived coroutine (listener, connection, list
// loader, watcher) holds a Record for as long as it runs, naming it, where it
// was started, when, and what it waits on while parked. The diagnostics read
// it to describe what the process is doing.
//
// A Record lives inside the coroutine frame it describes, so registering
// allocates nothing; it is linked into one of a few shards picked by the
// registering thread, so concurrent starts on different threads do not
// contend. Parking is one relaxed store.
#pragma once

#include <atomic>
#include <cstdint>
#include <source_location>
#include <string>
#include <vector>

namespace veilgate::task {

namespace detail {
struct Shard;
}

class Record {
 public:
  // name and the wait texts must outlive the record: string literals.
  explicit Record(const char* name, std::source_location site = std::source_location::current());
  ~Record();
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  void Park(const char* what) { waitingOn_.store(what, std::memory_order_relaxed); }
  void Unpark() { waitingOn_.store(nullptr, std::memory_order_relaxed); }

 private:
  friend struct detail::Shard;
  friend std::vector<struct TaskInfo> Tasks();

  const char* name_;
  std::source_location site_;
  int64_t startedUnixNanos_;
  std::atomic<const char*> waitingOn_{nullptr};
  detail::Shard* shard_;
  Record* prev_ = nullptr;
  Record* next_ = nullptr;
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
