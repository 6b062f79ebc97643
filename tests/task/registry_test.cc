/*
 * Checks that a Record lists its task for as long as it lives, with its name, creation site and
 * current wait, and that the registry holds up under concurrent use. Counts are compared with a
 * baseline taken at the start of each test, so entries already present do not matter.
 * Thread-creation stacks are checked the same way.
 */
#include "task/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace veilgate::task {
namespace {

// The result points into `tasks`, so it is valid only while that vector lives.
const TaskInfo* find(const std::vector<TaskInfo>& tasks, std::string_view name) {
  auto it = std::find_if(tasks.begin(), tasks.end(), [&](const TaskInfo& t) { return t.name == name; });
  return it == tasks.end() ? nullptr : &*it;
}

TEST(TaskRegistry, RecordsNameSiteAndWait) {
  size_t before = Count();
  auto rec = std::make_unique<Record>("test accept loop", std::source_location::current());
  // Must stay directly below the Record, whose source location is the line being computed.
  int line = __LINE__ - 1;
  EXPECT_EQ(Count(), before + 1);

  const std::vector<TaskInfo> tasks = Tasks();
  const TaskInfo* t = find(tasks, "test accept loop");
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(std::string_view(t->file).ends_with("registry_test.cc"));
  EXPECT_EQ(t->line, static_cast<uint32_t>(line));
  EXPECT_EQ(t->function, "veilgate::task::{anonymous}::TaskRegistry_RecordsNameSiteAndWait_Test::TestBody");
  EXPECT_GT(t->startedUnixNanos, 0);
  EXPECT_EQ(t->waitingOn, "");

  {
    Parked parked(*rec, "accept");
    EXPECT_EQ(find(Tasks(), "test accept loop")->waitingOn, "accept");
  }
  EXPECT_EQ(find(Tasks(), "test accept loop")->waitingOn, "");

  rec.reset();
  EXPECT_EQ(Count(), before);
  EXPECT_EQ(find(Tasks(), "test accept loop"), nullptr);
}

// Tasks start on one thread and end on another, as coroutines do when they
// resume elsewhere, while a reader walks the registry.
TEST(TaskRegistry, StartAndEndOnDifferentThreads) {
  size_t before = Count();
  constexpr int kThreads = 4, kPerThread = 2000;
  std::vector<std::unique_ptr<Record>> made[kThreads];
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      // Each thread appends only to its own vector, so the registry is the only state they contend
      // for.
      for (int j = 0; j < kPerThread; ++j) made[i].push_back(std::make_unique<Record>("worker"));
    });
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading.load()) (void)Tasks();
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(Count(), before + kThreads * kPerThread);

  threads.clear();
  // Thread i destroys the records of its neighbour's vector, wrapping at the end: thread 3 clears
  // made[0].
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { made[(i + 1) % kThreads].clear(); });
  for (auto& t : threads) t.join();
  // The flag must drop before the join, or the reader would loop forever.
  reading.store(false);
  reader.join();
  EXPECT_EQ(Count(), before);
}

TEST(TaskRegistry, ThreadCreateStacks) {
  size_t before = ThreadCreateStacks().size();
  NoteThreadCreate();
  auto stacks = ThreadCreateStacks();
  // Stops the test on a mismatch, so back() is not reached with an empty vector.
  ASSERT_EQ(stacks.size(), before + 1);
  EXPECT_FALSE(stacks.back().pcs.empty());
}

}  // namespace
}  // namespace veilgate::task
