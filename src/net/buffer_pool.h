// Fixed-size byte buffers shared by every relayed TLS connection of the
// process (the HTTPS relay and the SNI forwarder).
// A connection leases one for its ClientHello (and, when the kernel cannot
// splice its sockets, one per copy direction), so that accepting and relaying
// cost no allocation once the pool is warm. Buffers are not cleared between
// leases: a lease holds whatever the last one left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace veilgate::net {

class BufferPool {
 public:
  // One full TLS record of plaintext: the largest ClientHello the relay waits for.
  static constexpr size_t kBufferSize = 16 * 1024;

  // A buffer on loan; it goes back to its pool when the lease ends.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept : pool_(other.pool_), buf_(other.buf_) { other.buf_ = nullptr; }
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        Release();
        pool_ = other.pool_;
        buf_ = other.buf_;
        other.buf_ = nullptr;
      }
      return *this;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { Release(); }

    uint8_t* data() const { return buf_; }
    static constexpr size_t size() { return kBufferSize; }
    std::span<uint8_t> Span() const { return {buf_, kBufferSize}; }
    explicit operator bool() const { return buf_ != nullptr; }

    // Gives the buffer back before the lease object goes.
    void Release() {
      if (buf_) pool_->give(buf_);
      buf_ = nullptr;
    }

   private:
    friend class BufferPool;
    Lease(BufferPool* pool, uint8_t* buf) : pool_(pool), buf_(buf) {}
    BufferPool* pool_ = nullptr;
    uint8_t* buf_ = nullptr;
  };

  // At most maxIdle buffers are kept for reuse; a burst above that is freed
  // on return instead of pinning its memory for the life of the process.
  explicit BufferPool(size_t maxIdle = 256) : maxIdle_(maxIdle) { idle_.reserve(maxIdle); }
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A buffer from the pool, or a new one when the pool is empty. Safe from
  // any thread.
  Lease Take();

  size_t IdleForTest() const;

 private:
  void give(uint8_t* buf);

  const size_t maxIdle_;
  mutable std::mutex mu_;
  std::vector<uint8_t*> idle_;
};

// The pool of the TLS relays, shared by all their listeners.
BufferPool& RelayBuffers();

}  // namespace veilgate::net
