// Peers for the HTTPS relay tests, all on loopback: child processes
// (openssl s_server and s_client, curl) stopped by their process id, plain
// TCP origins and clients on blocking sockets, and an upstream resolver that
// answers from a table.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dns/resolver.h"
#include "dns/wire/message.h"
#include "dns/wire/name.h"
#include "dns/wire/writer.h"
#include "log/logger.h"
#include "net/ip.h"
#include "support/child.h"
#include "support/fakes.h"
#include "support/ports.h"
#include "support/source_dir.h"
#include "support/temp_dir.h"

namespace veilgate::https::testing {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

using support::SourceDir;

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Bytes Fixture(std::string_view name) {
  return ReadFile(SourceDir() + "/tests/https/fixtures/" + std::string(name));
}

using support::ReadText;
using support::TempDir;

// ---- child processes ---------------------------------------------------------

// A program run with its standard input from a file (or /dev/null), its
// output in outPath and its errors in outPath.err.
class Child : public support::Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& outPath,
        const std::string& inPath = "/dev/null")
      : support::Child(argv, outPath, {.input = inPath, .separateErrors = true, .truncate = true}) {}
};

inline int RunQuiet(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// ---- sockets -------------------------------------------------------------------

inline sockaddr_in V4Addr(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// Every blocking call of a test socket ends within `limit`.
inline void SetTimeouts(int fd, std::chrono::milliseconds limit) {
  timeval tv{static_cast<time_t>(limit.count() / 1000),
             static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A connected TCP socket, closed when the object goes.
class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  Conn(Conn&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Conn& operator=(Conn&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }

  static Conn Dial(const std::string& ip, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = V4Addr(ip, port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return Conn();
    }
    SetTimeouts(fd, 20s);
    return Conn(fd);
  }

  int Fd() const { return fd_; }
  bool Ok() const { return fd_ >= 0; }

  bool SendAll(std::span<const uint8_t> data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data = data.subspan(static_cast<size_t>(n));
    }
    return true;
  }
  bool SendAll(std::string_view text) {
    return SendAll(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }

  // Exactly n bytes, or fewer when the stream ended or timed out first.
  Bytes ReadN(size_t n) {
    Bytes out(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }

  // Everything until the peer closes (or the time-out passes).
  struct Rest {
    Bytes bytes;
    bool eof = false;  // the peer closed, as opposed to a time-out or reset
  };
  Rest ReadToEnd() {
    Rest rest;
    uint8_t buf[65536];
    for (;;) {
      ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r == 0) {
        rest.eof = true;
        break;
      }
      if (r < 0) {
        rest.eof = errno == ECONNRESET;
        break;
      }
      rest.bytes.insert(rest.bytes.end(), buf, buf + r);
    }
    return rest;
  }

  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

 private:
  int fd_ = -1;
};

// A listening socket on ip:port (0: any free port).
inline int ListenOn(const std::string& ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = V4Addr(ip, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

using support::FreePort;

// A TCP origin on blocking sockets: each accepted connection runs `session`
// on a thread of its own. Sessions must end on their own (their sockets
// time out after 20 s); all are joined when the object goes.
class RawOrigin {
 public:
  using Session = std::function<void(Conn&)>;

  explicit RawOrigin(Session session, const std::string& ip = "127.0.0.2", uint16_t port = 0)
      : session_(std::move(session)) {
    fd_ = ListenOn(ip, port);
    if (fd_ < 0) return;
    port_ = LocalPort(fd_);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~RawOrigin() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : sessions_) t.join();
    if (fd_ >= 0) ::close(fd_);
  }
  RawOrigin(const RawOrigin&) = delete;
  RawOrigin& operator=(const RawOrigin&) = delete;

  bool Ok() const { return fd_ >= 0; }
  uint16_t Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      SetTimeouts(c, 20s);
      sessions_.emplace_back([this, c] {
        Conn conn(c);
        session_(conn);
      });
    }
  }

  Session session_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> sessions_;  // touched by the accept thread only, until it is joined
};

// ---- the upstream resolver -------------------------------------------------------

// Answers from a table; a name not in it gets an empty answer.
class TableResolver : public support::TableResolver {
 public:
  TableResolver() : support::TableResolver(Unknown::Empty) {}
};

}  // namespace veilgate::https::testing
