// Real peers for the HTTPS relay tests, all on loopback: child processes
// (openssl s_server and s_client, curl, danted) stopped by their process id,
// plain TCP origins and clients on blocking sockets, an upstream resolver
// that answers from a table, and a capture of the process log.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

extern char** environ;

namespace veilgate::https::testing {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

inline std::string SourceDir() {
  const char* root = std::getenv("VG_SOURCE_DIR");
  return root ? root : ".";
}

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Bytes Fixture(std::string_view name) {
  return ReadFile(SourceDir() + "/tests/https/fixtures/" + std::string(name));
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A scratch folder removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vg-relay-test-XXXXXX";
    if (::mkdtemp(tmpl)) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// ---- child processes ---------------------------------------------------------

// A program run with its standard input from a file (or /dev/null) and its
// output in files; killed by its process id when the object goes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& outPath,
        const std::string& inPath = "/dev/null") {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (outPath + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { Kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0; }

  // The exit status, or nothing when it did not end within `limit` (it is
  // then killed).
  std::optional<int> Wait(std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(10ms);
    }
    Kill();
    return std::nullopt;
  }

  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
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

// A port that was free on `ip` a moment ago.
inline uint16_t FreePort(const std::string& ip) {
  int fd = ListenOn(ip, 0);
  uint16_t port = LocalPort(fd);
  ::close(fd);
  return port;
}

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

// danted in the foreground on 127.0.0.1:<free port>, without
// authentication, relaying out of lo only. Destinations in `blocked` (a CIDR
// text) are refused by rule before danted connects anywhere, so a test can
// send it a non-loopback destination without a packet leaving loopback.
class Danted {
 public:
  explicit Danted(const std::string& blocked) {
    port_ = FreePort("127.0.0.1");
    const std::string conf = dir_ / "danted.conf";
    std::ofstream(conf) << "logoutput: " << (dir_ / "danted.log") << "\n"
                        << "internal: 127.0.0.1 port = " << port_ << "\n"
                        << "external: lo\n"
                        << "socksmethod: none\n"
                        << "clientmethod: none\n"
                        << "user.privileged: root\n"
                        << "user.unprivileged: nobody\n"
                        << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                        << "socks block { from: 0.0.0.0/0 to: " << blocked << " log: connect error }\n"
                        << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }\n";
    child_ = std::make_unique<Child>(
        std::vector<std::string>{"danted", "-f", conf, "-p", dir_ / "danted.pid"}, dir_ / "danted.out");
    for (int i = 0; i < 200 && child_->Started(); ++i) {
      Conn probe = Conn::Dial("127.0.0.1", port_);
      if (probe.Ok()) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  bool Ready() const { return ready_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Log() const { return ReadText(dir_ / "danted.log") + ReadText(dir_ / "danted.out"); }

 private:
  TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

// ---- the upstream resolver -------------------------------------------------------

// Answers A and AAAA questions from a table of names (compared without
// letter case and trailing dot); any other question gets an empty answer.
class TableResolver final : public dns::Resolver {
 public:
  void Set(const std::string& name, const net::IP& ip) {
    std::lock_guard lock(mu_);
    table_[key(name)] = ip;
  }
  int Queries() const { return queries_.load(); }

  boost::asio::awaitable<Result<std::vector<uint8_t>>> Resolve(std::span<const uint8_t> query) override {
    ++queries_;
    auto msg = dns::wire::Message::Parse(query);
    if (!msg) co_return std::unexpected(msg.error());
    auto question = msg->FirstQuestion();
    std::vector<uint8_t> out(512);
    auto writer = dns::wire::StartReply(out, *msg);
    if (!writer) co_return std::unexpected(writer.error());
    writer->Head().ra = true;
    if (question) {
      std::optional<net::IP> ip;
      {
        std::lock_guard lock(mu_);
        if (auto it = table_.find(key(question->name.ToText())); it != table_.end()) ip = it->second;
      }
      const bool wantsV6 = question->type == dns::wire::kTypeAAAA;
      if (ip && (question->type == dns::wire::kTypeA || wantsV6) && ip->Is6() == wantsV6) {
        std::span<const uint8_t> rdata(ip->Bytes(), ip->Size());
        if (auto added = writer->AddRecord(dns::wire::Section::Answer, question->name, question->type,
                                           dns::wire::kClassIN, 60, rdata);
            !added)
          co_return std::unexpected(added.error());
      }
    }
    auto reply = writer->Finish();
    co_return std::vector<uint8_t>(reply.begin(), reply.end());
  }

  std::string String() const override { return "table://relay-test"; }

 private:
  static std::string key(std::string name) {
    if (!name.empty() && name.back() == '.') name.pop_back();
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name;
  }

  std::mutex mu_;
  std::map<std::string, net::IP> table_;
  std::atomic<int> queries_{0};
};

// ---- the process log -------------------------------------------------------------

// Points the process logger at a file for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    char path[] = "/tmp/vg-relay-log-XXXXXX";
    fd_ = ::mkstemp(path);
    if (fd_ >= 0) {
      ::unlink(path);
      ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_APPEND);
    }
    log::SetColor(false);
    log::SetOutputFdForTest(fd_);
  }
  ~LogCapture() {
    log::SetOutputFdForTest(STDERR_FILENO);
    if (fd_ >= 0) ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const {
    std::string out;
    char buf[65536];
    off_t at = 0;
    for (;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return out;
  }

  // The first line at `level` ("DBG", "INF", "WRN", "ERR") whose message
  // starts with `message` and that holds every one of `parts`, waiting for
  // it up to `limit`; empty when none came.
  std::string WaitFor(std::string_view level, std::string_view message, std::vector<std::string> parts = {},
                      std::chrono::milliseconds limit = 15s) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::string line = find(level, message, parts);
      if (!line.empty() || std::chrono::steady_clock::now() >= until) return line;
      std::this_thread::sleep_for(10ms);
    }
  }

  bool Has(std::string_view level, std::string_view message) const {
    return !find(level, message, {}).empty();
  }

 private:
  std::string find(std::string_view level, std::string_view message,
                   const std::vector<std::string>& parts) const {
    std::istringstream lines(Text());
    std::string line;
    const std::string levelTag = " " + std::string(level) + " ";
    const std::string messageTag = "> " + std::string(message);
    while (std::getline(lines, line)) {
      if (line.find(levelTag) == std::string::npos) continue;
      if (line.find(messageTag) == std::string::npos) continue;
      bool all = true;
      for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
      if (all) return line;
    }
    return {};
  }

  int fd_ = -1;
};

}  // namespace veilgate::https::testing
