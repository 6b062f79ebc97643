#include "net/ready_wait.h"

#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "asio/use_nothrow.h"

namespace veilgate::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

asio::awaitable<ReadyWait> WaitReady(tcp::socket& socket, tcp::socket::wait_type what,
                                     std::chrono::steady_clock::time_point deadline) {
  // The timer's handler may run after this frame is gone (the limit passed
  // in the same round as the socket turned ready), so what it touches is
  // shared with it.
  struct Limit {
    tcp::socket* socket;
    bool passed = false;
  };
  auto limit = std::make_shared<Limit>(Limit{&socket});
  asio::steady_timer timer(socket.get_executor());
  timer.expires_at(deadline);
  timer.async_wait([limit](const boost::system::error_code& ec) {
    if (ec || limit->socket == nullptr) return;
    limit->passed = true;
    boost::system::error_code ignored;
    limit->socket->cancel(ignored);
  });
  auto [ec] = co_await socket.async_wait(what, use_nothrow);
  limit->socket = nullptr;
  timer.cancel();
  co_return ReadyWait{ec, limit->passed};
}

}  // namespace veilgate::net
