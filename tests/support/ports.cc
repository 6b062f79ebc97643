/*
 * Finds loopback ports for child processes by binding throwaway sockets, and tells whether a
 * server is listening by connecting to it. No socket stays open after a call, so a port found is
 * not reserved and should be bound soon.
 */
#include "ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace veilgate::support {
namespace {

sockaddr_in v4(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// A socket of `type` bound to ip:port (0: any); -1 when the bind fails.
int bound(int type, const std::string& ip, uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = v4(ip, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

}  // namespace

uint16_t FreePort(const std::string& ip) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int tcp = bound(SOCK_STREAM, ip, 0);
    // Failing to bind even a port of the kernel's choice points to the address or the system, so
    // trying again is pointless.
    if (tcp < 0) return 0;
    const uint16_t port = localPort(tcp);
    // The TCP socket stays open while UDP is tried on the same number. If the kernel gave 40123
    // and UDP 40123 is taken, the next attempt asks for a new one.
    const int udp = bound(SOCK_DGRAM, ip, port);
    ::close(tcp);
    if (udp >= 0) {
      ::close(udp);
      return port;
    }
  }
  return 0;
}

bool CanConnect(const std::string& ip, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a = v4(ip, port);
  // The kernel completes the connection from the listen backlog, so success shows a listening
  // socket, not that the server has called accept.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace veilgate::support
