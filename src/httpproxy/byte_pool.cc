/*
 * Keeps freed blocks in per-thread stacks, one per size class, so taking and giving need no lock.
 * Both derive the class from the byte count, so a block must come back with the count it was taken
 * with. It joins the list of the thread that returns it.
 */
#include "httpproxy/byte_pool.h"

#include <bit>
#include <cstdlib>
#include <new>

namespace veilgate::httpproxy::detail {
namespace {

constexpr size_t kSmallest = 4096;
constexpr size_t kClasses = 5;  // 4, 8, 16, 32 and 64 KiB
constexpr size_t kLargest = kSmallest << (kClasses - 1);
// Per class and thread: about the buffers of the connections one loop
// serves at the same moment.
constexpr size_t kIdlePerClass = 64;

// 5000 rounds up to 8192, so 13 - 12 gives class 1. Callers rule out sizes above kLargest first,
// which would index past the lists.
size_t classOf(size_t bytes) {
  const size_t rounded = std::bit_ceil(bytes < kSmallest ? kSmallest : bytes);
  return static_cast<size_t>(std::countr_zero(rounded) - std::countr_zero(kSmallest));
}

struct FreeLists {
  void* blocks[kClasses][kIdlePerClass];
  size_t count[kClasses] = {};
  ~FreeLists() {
    for (size_t c = 0; c < kClasses; ++c)
      for (size_t i = 0; i < count[c]; ++i) ::operator delete(blocks[c][i]);
  }
};

FreeLists& lists() {
  thread_local FreeLists free;
  return free;
}

}  // namespace

void* takeBlock(size_t bytes) {
  if (bytes > kLargest) return ::operator new(bytes);
  const size_t c = classOf(bytes);
  FreeLists& f = lists();
  if (f.count[c] > 0) return f.blocks[c][--f.count[c]];
  // Allocates the whole class size, since the block may later serve a larger request of that
  // class.
  return ::operator new(kSmallest << c);
}

void giveBlock(void* block, size_t bytes) {
  if (block == nullptr) return;
  if (bytes > kLargest) {
    ::operator delete(block);
    return;
  }
  const size_t c = classOf(bytes);
  FreeLists& f = lists();
  // The cap bounds a thread's idle memory at 64 * 124 KiB, or 7.75 MiB.
  if (f.count[c] < kIdlePerClass) {
    f.blocks[c][f.count[c]++] = block;
    return;
  }
  ::operator delete(block);
}

}  // namespace veilgate::httpproxy::detail

namespace veilgate::httpproxy {

size_t PooledBlocksIdleForTest() {
  auto& f = detail::lists();
  size_t n = 0;
  for (size_t c = 0; c < 5; ++c) n += f.count[c];
  return n;
}

}  // namespace veilgate::httpproxy
