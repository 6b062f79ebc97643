#include "net/pipe_pool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace veilgate::net {
namespace {

// A bulk transfer moves up to this much per pair of splices; with the
// default 64 KiB pipe it took about three times as many calls (and more CPU
// per GiB) in bench/load/https_relay.sh. Its pages are only taken while
// bytes sit in the pipe.
constexpr int kPipeSize = 256 * 1024;

// The kernel charges pipe capacity to the user: past a soft limit
// (fs.pipe-user-pages-soft) an unprivileged process gets new pipes of only
// two pages. Bigger pipes would reach that four times sooner, so they are
// only asked for when running as root, which the limit does not bind.
bool growPipes() {
  static const bool privileged = ::geteuid() == 0;
  return privileged;
}

// Enough for the directions of one loop that move bytes at the same moment
// under a bulk load; each idle pipe costs two descriptors.
constexpr size_t kIdlePerLoop = 16;

}  // namespace

PipePool::Lease& PipePool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Discard();
    rd_ = other.rd_;
    wr_ = other.wr_;
    capacity_ = other.capacity_;
    other.rd_ = other.wr_ = -1;
  }
  return *this;
}

void PipePool::Lease::Release() {
  if (rd_ < 0) return;
  LoopPipes().give(rd_, wr_, capacity_);
  rd_ = wr_ = -1;
}

void PipePool::Lease::Discard() {
  if (rd_ < 0) return;
  ::close(rd_);
  ::close(wr_);
  rd_ = wr_ = -1;
}

PipePool::PipePool(size_t maxIdle) : maxIdle_(std::min(maxIdle, kMaxCapacity)) {}

PipePool::~PipePool() {
  for (size_t i = 0; i < idle_; ++i) {
    ::close(slots_[i].rd);
    ::close(slots_[i].wr);
  }
}

PipePool::Lease PipePool::Take() {
  if (idle_ > 0) {
    const Ends e = slots_[--idle_];
    return Lease(e.rd, e.wr, e.capacity);
  }
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return {};
  ++made_;
  // A refusal to grow keeps the default; the kernel may also have made it
  // smaller than that (past the per-user limit). Asked once per pipe made.
  int capacity = growPipes() ? ::fcntl(fds[1], F_SETPIPE_SZ, kPipeSize) : -1;
  if (capacity <= 0) capacity = ::fcntl(fds[1], F_GETPIPE_SZ);
  return Lease(fds[0], fds[1], capacity > 0 ? static_cast<size_t>(capacity) : 4096);
}

void PipePool::give(int rd, int wr, size_t capacity) {
  if (idle_ < maxIdle_) {
    slots_[idle_++] = Ends{rd, wr, capacity};
    return;
  }
  ::close(rd);
  ::close(wr);
}

PipePool& LoopPipes() {
  thread_local PipePool pool(kIdlePerLoop);
  return pool;
}

}  // namespace veilgate::net
