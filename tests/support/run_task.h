// Runs one test coroutine on an io_context to its end, with a bound on the
// wait; servers spawned on the same context keep running meanwhile.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>

namespace veilgate::support {

// Runs `task` on `io` until it ends or `limit` passes; other work on the
// context (servers, idle connections) does not keep it waiting. False when
// the task did not finish; what it threw is thrown again.
inline bool RunTask(boost::asio::io_context& io, boost::asio::awaitable<void> task,
                    std::chrono::seconds limit = std::chrono::seconds(60)) {
  bool done = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    done = true;
    failure = e;
    io.stop();
  });
  io.restart();
  io.run_for(limit);
  if (failure) std::rethrow_exception(failure);
  return done;
}

}  // namespace veilgate::support
