#include "task/registry.h"

#include <execinfo.h>
#include <time.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace veilgate::task {

namespace {

// A short spin lock: held for a few pointer writes, and in practice taken by
// one thread (the shard's owner) except when a task ends on another thread
// or the diagnostics read the list.
class SpinLock {
 public:
  void lock() {
    while (locked_.exchange(true, std::memory_order_acquire))
      while (locked_.load(std::memory_order_relaxed)) std::this_thread::yield();
  }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

struct Shard;

struct Slot {
  const char* name = nullptr;
  std::source_location site;
  int64_t startedUnixNanos = 0;
  std::atomic<const char*> waitingOn{nullptr};
  Shard* shard = nullptr;
  Slot* prev = nullptr;
  Slot* next = nullptr;  // the live list, or the free list
};

constexpr size_t kChunkSlots = 256;

struct alignas(64) Shard {
  SpinLock lock;
  Slot* live = nullptr;
  Slot* free = nullptr;
  size_t count = 0;
  std::vector<std::unique_ptr<Slot[]>> chunks;  // owned for the life of the process

  // Under lock: a slot from the free list, growing the pool when it is empty.
  Slot* take() {
    if (free == nullptr) {
      chunks.push_back(std::make_unique<Slot[]>(kChunkSlots));
      Slot* chunk = chunks.back().get();
      for (size_t i = 0; i < kChunkSlots; ++i) {
        chunk[i].shard = this;
        chunk[i].next = free;
        free = &chunk[i];
      }
    }
    Slot* s = free;
    free = s->next;
    return s;
  }
};

constexpr size_t kShards = 64;
std::array<Shard, kShards> shards;

// Each thread registers into its own shard (threads beyond kShards share).
Shard& localShard() {
  static std::atomic<size_t> nextIndex{0};
  thread_local Shard* mine = &shards[nextIndex.fetch_add(1, std::memory_order_relaxed) % kShards];
  return *mine;
}

// A start time to a few milliseconds is all the profiles show, and the
// coarse clock costs a fraction of the precise one on every task start.
int64_t unixNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// "void ns::f(f(args)::_Z...Frame*)", as a compiler names the body of a
// coroutine, or "int ns::g(int)": the qualified name alone, "ns::f".
std::string shortFunctionName(std::string_view full) {
  size_t open = full.find('(');
  std::string_view head = full.substr(0, open);
  size_t space = head.rfind(' ');
  if (space != std::string_view::npos) head.remove_prefix(space + 1);
  return std::string(head);
}

}  // namespace

uint64_t Started(const char* name, const std::source_location& site) {
  int64_t now = unixNanos();
  Shard& shard = localShard();
  std::lock_guard guard(shard.lock);
  Slot* s = shard.take();
  s->name = name;
  s->site = site;
  s->startedUnixNanos = now;
  s->waitingOn.store(nullptr, std::memory_order_relaxed);
  s->prev = nullptr;
  s->next = shard.live;
  if (shard.live) shard.live->prev = s;
  shard.live = s;
  ++shard.count;
  return reinterpret_cast<uint64_t>(s);
}

void Ended(uint64_t token) {
  if (token == 0) return;
  Slot* s = reinterpret_cast<Slot*>(token);
  Shard& shard = *s->shard;
  std::lock_guard guard(shard.lock);
  if (s->prev)
    s->prev->next = s->next;
  else
    shard.live = s->next;
  if (s->next) s->next->prev = s->prev;
  --shard.count;
  s->next = shard.free;
  shard.free = s;
}

void SetWaiting(uint64_t token, const char* what) {
  if (token == 0) return;
  reinterpret_cast<Slot*>(token)->waitingOn.store(what, std::memory_order_relaxed);
}

std::vector<TaskInfo> Tasks() {
  std::vector<TaskInfo> out;
  for (Shard& shard : shards) {
    std::lock_guard guard(shard.lock);
    for (Slot* s = shard.live; s != nullptr; s = s->next) {
      const char* waiting = s->waitingOn.load(std::memory_order_relaxed);
      out.push_back(TaskInfo{s->name, s->site.file_name(), shortFunctionName(s->site.function_name()),
                             s->site.line(), s->startedUnixNanos, waiting ? waiting : ""});
    }
  }
  return out;
}

size_t Count() {
  size_t n = 0;
  for (Shard& shard : shards) {
    std::lock_guard guard(shard.lock);
    n += shard.count;
  }
  return n;
}

// ---- Threads -----------------------------------------------------------------

namespace {

struct ThreadStacks {
  std::mutex lock;
  std::vector<ThreadStack> stacks;
};

ThreadStacks& threadStacks() {
  static ThreadStacks s;
  return s;
}

}  // namespace

void NoteThreadCreate() {
  void* frames[kMaxStackDepth + 1];
  int n = ::backtrace(frames, static_cast<int>(kMaxStackDepth + 1));
  ThreadStack stack;
  // Frame 0 is this function: the stack starts at its caller.
  for (int i = 1; i < n; ++i) stack.pcs.push_back(reinterpret_cast<uintptr_t>(frames[i]));
  ThreadStacks& s = threadStacks();
  std::lock_guard guard(s.lock);
  if (s.stacks.size() < kMaxThreadStacks) s.stacks.push_back(std::move(stack));
}

std::vector<ThreadStack> ThreadCreateStacks() {
  ThreadStacks& s = threadStacks();
  std::lock_guard guard(s.lock);
  return s.stacks;
}

}  // namespace veilgate::task
