// Byte blocks of the HTTP relay's buffers, kept per thread for reuse.
//
// A kept-alive client connection gives its buffers back while it waits for
// its next request, and takes them again when the request arrives: an idle
// connection holds no buffer, and the next request finds its memory in the
// thread's free lists instead of the allocator. Blocks come in powers of two
// from 4 KiB to 64 KiB; anything bigger (a header of a megabyte) is plain
// heap memory, freed as soon as it is given back, so it never stays pinned.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>

namespace veilgate::httpproxy {

namespace detail {
void* takeBlock(size_t bytes);
void giveBlock(void* block, size_t bytes);
}  // namespace detail

template <class T>
struct PooledAllocator {
  using value_type = T;
  PooledAllocator() = default;
  template <class U>
  PooledAllocator(const PooledAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(detail::takeBlock(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { detail::giveBlock(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const PooledAllocator<U>&) const noexcept {
    return true;
  }
};

// A read buffer whose memory comes from the pool.
using PooledFlatBuffer = boost::beast::basic_flat_buffer<PooledAllocator<char>>;

// A block of exactly `bytes` on loan, for the body pieces of one request.
class PooledBlock {
 public:
  PooledBlock() = default;
  PooledBlock(const PooledBlock&) = delete;
  PooledBlock& operator=(const PooledBlock&) = delete;
  ~PooledBlock() { Release(); }

  void Take(size_t bytes) {
    if (data_) return;
    data_ = static_cast<unsigned char*>(detail::takeBlock(bytes));
    size_ = bytes;
  }
  void Release() {
    if (data_) detail::giveBlock(data_, size_);
    data_ = nullptr;
  }
  unsigned char* data() const { return data_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

// Blocks waiting in the calling thread's free lists (for tests).
size_t PooledBlocksIdleForTest();

}  // namespace veilgate::httpproxy
