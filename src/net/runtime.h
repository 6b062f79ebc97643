// The event loops every service task runs on: one io_context per core, each
// run by one thread of its own, so that a listener can give every loop its
// own sockets (SO_REUSEPORT) and its own object pools, and the per-query
// path takes no process-wide lock.
//
// Loops is the view that listeners and other modules take: a Runtime's loops,
// or one io_context (tests run everything on one). Pick() spreads work that
// is not tied to a socket (a dial, a timer) over the loops.
#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace veilgate::net {

class Loops {
 public:
  // One loop: every task runs on `one` (tests, tools).
  Loops(boost::asio::io_context& one) : loops_{&one} {}  // NOLINT: implicit on purpose
  explicit Loops(std::vector<boost::asio::io_context*> loops) : loops_(std::move(loops)) {}

  size_t Size() const { return loops_.size(); }
  boost::asio::io_context& operator[](size_t i) const { return *loops_[i]; }
  // The next loop in turn, counted per calling thread: no shared counter.
  boost::asio::io_context& Pick() const;

  auto begin() const { return loops_.begin(); }
  auto end() const { return loops_.end(); }

 private:
  std::vector<boost::asio::io_context*> loops_;
};

class Runtime {
 public:
  // `loops` 0: one per core the process may run on.
  explicit Runtime(unsigned loops = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const Loops& GetLoops() const { return view_; }
  size_t Size() const { return view_.Size(); }

  // Starts one thread per loop; the loops run until Stop, idle or not.
  void Start();
  // Stops every loop and joins its thread; safe to call twice.
  void Stop();

 private:
  struct Loop;
  std::vector<std::unique_ptr<Loop>> loops_;
  Loops view_;
  std::vector<std::thread> threads_;
};

// The number of loops a Runtime(0) makes: the CPUs this process may run on.
unsigned DefaultLoopCount();

}  // namespace veilgate::net
