#include "net/runtime.h"

#include <sched.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "log/batch_state.h"
#include "task/registry.h"

namespace veilgate::net {

namespace asio = boost::asio;

struct Runtime::Loop {
  // One thread runs this context: the hint lets Asio skip its own locking
  // of the scheduler where it can.
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
};

asio::io_context& Loops::Pick() const {
  thread_local size_t next = 0;
  return *loops_[next++ % loops_.size()];
}

namespace {

// Runs one loop until it stops. The log lines of its handlers are gathered
// and written by a handler posted at the first of them: it runs after the
// handlers that are ready then, so a busy loop writes the lines of a round
// of work with one write(2), and a line never waits past that round.
void runLoop(asio::io_context& io) {
  log::GatherOnLoop(
      [](void* loop) { asio::post(*static_cast<asio::io_context*>(loop), [] { log::FlushLoopLines(); }); },
      &io);
  io.run();
  log::FlushLoopLines();  // what the last round left, once the loop has stopped
}

}  // namespace

unsigned DefaultLoopCount() {
  // The affinity mask, not the machine: a service pinned to two of 64
  // cores runs two loops.
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

Runtime::Runtime(unsigned loops) : view_(std::vector<asio::io_context*>{}) {
  const unsigned n = loops > 0 ? loops : DefaultLoopCount();
  for (unsigned i = 0; i < n; ++i) loops_.push_back(std::make_unique<Loop>());
  std::vector<asio::io_context*> raw;
  for (auto& l : loops_) raw.push_back(&l->io);
  view_ = Loops(std::move(raw));
}

Runtime::~Runtime() { Stop(); }

void Runtime::Start() {
  for (auto& l : loops_) {
    task::NoteThreadCreate();  // where the threadcreate profile sees our threads start
    threads_.emplace_back([io = &l->io] { runLoop(*io); });
  }
}

void Runtime::Stop() {
  for (auto& l : loops_) {
    l->work.reset();
    l->io.stop();
  }
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

}  // namespace veilgate::net
