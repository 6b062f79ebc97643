// Kernel pipes for splice(2), lent out only while bytes are in flight.
//
// A relayed connection that waits for its peers holds no pipe: a direction
// takes one when its source turns readable and gives it back, empty, once
// the source has nothing more for the moment. An idle connection therefore
// costs its two sockets and nothing else, and the pipes of the process are
// about as many as the connections moving bytes at once.
//
// One pool per thread (each event loop runs on one thread), so taking and
// giving back need no lock. A pipe given back on another thread than it was
// taken on simply joins that thread's pool.
#pragma once

#include <cstddef>

namespace veilgate::net {

class PipePool {
 public:
  // A pipe on loan. Give it back with Release() only when it is empty; one
  // that may hold bytes is closed with Discard() (or by the destructor).
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept : rd_(other.rd_), wr_(other.wr_), capacity_(other.capacity_) {
      other.rd_ = other.wr_ = -1;
    }
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { Discard(); }

    explicit operator bool() const { return rd_ >= 0; }
    int ReadEnd() const { return rd_; }
    int WriteEnd() const { return wr_; }
    // Bytes the pipe holds at most: a splice that moved fewer found its
    // source drained.
    size_t Capacity() const { return capacity_; }

    // Back to the pool of the calling thread, for the next direction.
    void Release();
    // Closes the pipe (it may still hold bytes nobody will read).
    void Discard();

   private:
    friend class PipePool;
    Lease(int rd, int wr, size_t capacity) : rd_(rd), wr_(wr), capacity_(capacity) {}
    int rd_ = -1;
    int wr_ = -1;
    size_t capacity_ = 0;
  };

  // At most maxIdle pipes wait for reuse; more are closed on return, so a
  // burst of transfers does not pin descriptors for the life of the loop.
  explicit PipePool(size_t maxIdle);
  ~PipePool();
  PipePool(const PipePool&) = delete;
  PipePool& operator=(const PipePool&) = delete;

  // A pipe from the pool or a new one (non-blocking, close-on-exec); an empty
  // lease when the process is out of descriptors or pipe buffers.
  Lease Take();

  size_t Idle() const { return idle_; }
  // Pipes made since the pool was created (for tests and measurements).
  size_t Made() const { return made_; }

 private:
  void give(int rd, int wr, size_t capacity);

  static constexpr size_t kMaxCapacity = 64;
  struct Ends {
    int rd;
    int wr;
    size_t capacity;
  };
  Ends slots_[kMaxCapacity];
  size_t maxIdle_;
  size_t idle_ = 0;
  size_t made_ = 0;
};

// The pool of the calling thread.
PipePool& LoopPipes();

}  // namespace veilgate::net
