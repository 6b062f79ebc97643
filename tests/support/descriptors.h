// Filling the process's descriptor table for a test of what a listener does
// when accept(2) fails with EMFILE, and the client side of such a test.
//
//   const int fd = support::NewClient();         // made while descriptors are free
//   support::FullDescriptorTable full;           // from here on nothing can open a descriptor
//   bool shed = support::ConnectTo(fd, port) && support::ClosedByPeer(fd, 5s);
//   full.Release();                              // the limit and the table as before
//
// Nothing between filling and Release may need a descriptor (a failed
// expectation might): keep the results and check them afterwards.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

namespace veilgate::support {

// A TCP socket made now (so it exists before the table fills) and connected later.
inline int NewClient() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

inline bool ConnectTo(int fd, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// True when the peer closed or reset the connection within the limit.
inline bool ClosedByPeer(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  char c;
  const ssize_t n = ::recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

class FullDescriptorTable {
 public:
  explicit FullDescriptorTable(rlim_t limit = 256) {
    ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
    rlimit low = saved_;
    low.rlim_cur = limit;
    ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      filler_.push_back(fd);
    }
    fillErrno_ = errno;
  }
  ~FullDescriptorTable() { Release(); }
  FullDescriptorTable(const FullDescriptorTable&) = delete;
  FullDescriptorTable& operator=(const FullDescriptorTable&) = delete;

  // EMFILE when the table was filled up to the lowered limit.
  int FillErrno() const { return fillErrno_; }
  bool LimitLowered() const { return ok_; }

  void Release() {
    for (int fd : filler_) ::close(fd);
    filler_.clear();
    if (ok_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    ok_ = false;
  }

 private:
  rlimit saved_{};
  bool ok_ = false;
  std::vector<int> filler_;
  int fillErrno_ = 0;
};

}  // namespace veilgate::support
