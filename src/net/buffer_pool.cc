#include "net/buffer_pool.h"

namespace veilgate::net {

BufferPool::~BufferPool() {
  for (uint8_t* buf : idle_) delete[] buf;
}

BufferPool::Lease BufferPool::Take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      uint8_t* buf = idle_.back();
      idle_.pop_back();
      return Lease(this, buf);
    }
  }
  // Not zero-filled: every byte read is written before it is looked at.
  return Lease(this, new uint8_t[kBufferSize]);
}

void BufferPool::give(uint8_t* buf) {
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < maxIdle_) {
      idle_.push_back(buf);
      return;
    }
  }
  delete[] buf;
}

size_t BufferPool::IdleForTest() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

BufferPool& RelayBuffers() {
  // Never destroyed: connections still running while the process exits may
  // return their buffers after static destructors have run.
  static BufferPool* pool = new BufferPool();
  return *pool;
}

}  // namespace veilgate::net
