/*
 * Repeats non-blocking connects to one resolved address, each on a fresh socket, until one
 * succeeds or the budget is spent; a failed lookup or socket call ends the probe with false.
 */
#include "net/accept_probe.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "net/ip.h"

namespace veilgate::net {

bool AcceptsWithin(const std::string& address, std::chrono::milliseconds budget) {
  auto hp = SplitHostPort(address);
  if (!hp) return false;
  std::string host = hp->host;
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), hp->port.c_str(), &hints, &found) != 0) return false;
  // The clock starts after the lookup, so time spent resolving the name is not charged to the
  // budget.
  const auto deadline = std::chrono::steady_clock::now() + budget;
  bool accepted = false;
  while (!accepted && std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (::connect(fd, found->ai_addr, found->ai_addrlen) == 0) {
      accepted = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      // A refused connect also wakes poll, so only a zero SO_ERROR proves the connection was made.
      accepted =
          ::poll(&p, 1, 200) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    ::close(fd);
    if (!accepted) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::freeaddrinfo(found);
  return accepted;
}

}  // namespace veilgate::net
