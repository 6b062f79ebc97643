// Waiting for a socket to turn readable or writable within a time limit.
// The limit cancels the wait from a timer handler rather than racing two
// waits in a parallel group, which costs a task per branch on every wait.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>

namespace veilgate::net {

struct ReadyWait {
  boost::system::error_code ec;  // of the wait itself (operation_aborted: cancelled from outside)
  bool timedOut = false;         // the limit passed first
};

boost::asio::awaitable<ReadyWait> WaitReady(boost::asio::ip::tcp::socket& socket,
                                            boost::asio::ip::tcp::socket::wait_type what,
                                            std::chrono::steady_clock::time_point deadline);

}  // namespace veilgate::net
