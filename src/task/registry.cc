#include "task/registry.h"

#include <execinfo.h>

#include <array>
#include <chrono>
#include <mutex>
#include <thread>

namespace veilgate::task {

namespace detail {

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

struct alignas(64) Shard {
  SpinLock lock;
  Record* head = nullptr;
  size_t count = 0;

  void Link(Record* r) {
    std::lock_guard guard(lock);
    r->next_ = head;
    if (head) head->prev_ = r;
    head = r;
    ++count;
  }
  void Unlink(Record* r) {
    std::lock_guard guard(lock);
    if (r->prev_) r->prev_->next_ = r->next_;
    else head = r->next_;
    if (r->next_) r->next_->prev_ = r->prev_;
    --count;
  }
};

}  // namespace detail

namespace {

constexpr size_t kShards = 64;
std::array<detail::Shard, kShards> shards;

// Each thread registers into its own shard (threads beyond kShards share).
detail::Shard& localShard() {
  static std::atomic<size_t> nextIndex{0};
  thread_local detail::Shard* mine = &shards[nextIndex.fetch_add(1, std::memory_order_relaxed) % kShards];
  return *mine;
}

int64_t unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Record::Record(const char* name, std::source_location site)
    : name_(name), site_(site), startedUnixNanos_(unixNanos()), shard_(&localShard()) {
  shard_->Link(this);
}

Record::~Record() { shard_->Unlink(this); }

std::vector<TaskInfo> Tasks() {
  std::vector<TaskInfo> out;
  for (detail::Shard& shard : shards) {
    std::lock_guard guard(shard.lock);
    for (Record* r = shard.head; r != nullptr; r = r->next_) {
      const char* waiting = r->waitingOn_.load(std::memory_order_relaxed);
      out.push_back(TaskInfo{r->name_, r->site_.file_name(), r->site_.function_name(), r->site_.line(),
                             r->startedUnixNanos_, waiting ? waiting : ""});
    }
  }
  return out;
}

size_t Count() {
  size_t n = 0;
  for (detail::Shard& shard : shards) {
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
