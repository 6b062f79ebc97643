// Peers of the HTTP relay tests, all on loopback: the Python origin server
// (origin.py) as a child process, curl runs, raw HTTP exchanges over a
// blocking socket with a small response reader, an upstream resolver that
// answers chosen names, and an access-control list whose decision the
// test sets.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "acl/acl.h"
#include "dns/resolver.h"
#include "dns/wire/wire.h"
#include "net/ip.h"

extern char** environ;

namespace veilgate::httpproxy::peers {

inline std::string SourceDir() {
  const char* dir = std::getenv("VG_SOURCE_DIR");
  return dir ? dir : ".";
}

// ---- child processes ----------------------------------------------------------

struct RunResult {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;  // standard output
};

// Runs a program to its end and collects its standard output; standard
// error goes to /dev/null. The caller bounds its time (curl --max-time).
inline RunResult RunProgram(const std::vector<std::string>& args) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  RunResult result;
  if (rc != 0) {
    ::close(pipeFds[0]);
    return result;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n <= 0) break;
    result.out.append(buf, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// origin.py on address:port (0: any), stopped by its process id when the
// object goes.
class Origin {
 public:
  explicit Origin(const std::string& address = "127.0.0.2", uint16_t port = 0) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
    const std::string script = SourceDir() + "/tests/httpproxy/origin.py";
    const std::string portText = std::to_string(port);
    const char* argv[] = {"/usr/bin/python3", script.c_str(), address.c_str(), portText.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(pipeFds[0]);
      return;
    }
    // The first line is the port; bounded wait.
    std::string line;
    pollfd p{pipeFds[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
      char buf[64];
      const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    port_ = static_cast<uint16_t>(std::atoi(line.c_str()));
    address_ = address;
  }
  ~Origin() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Origin(const Origin&) = delete;
  Origin& operator=(const Origin&) = delete;

  bool Ready() const { return port_ != 0; }
  uint16_t Port() const { return port_; }
  std::string PortText() const { return std::to_string(port_); }
  // "127.0.0.2:PORT"
  std::string HostPort() const { return address_ + ":" + PortText(); }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string address_;
};

// ---- raw HTTP -------------------------------------------------------------------

inline int ConnectTo(const std::string& ip, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Everything until the peer closes (or 30 s pass without a byte).
inline std::string ReadUntilClose(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Reads until `marker` has arrived; returns what was read.
inline std::string ReadUntil(int fd, std::string_view marker) {
  std::string out;
  char c;
  while (out.find(marker) == std::string::npos) {
    if (::recv(fd, &c, 1, 0) != 1) break;
    out.push_back(c);
  }
  return out;
}

// One request on a new connection; the reply is read until the relay closes.
inline std::string RawExchange(uint16_t port, std::string_view request) {
  const int fd = ConnectTo("127.0.0.1", port);
  if (fd < 0) return {};
  SendAll(fd, request);
  std::string out = ReadUntilClose(fd);
  ::close(fd);
  return out;
}

struct Response {
  bool ok = false;
  std::string statusLine;  // "HTTP/1.1 200 OK"
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;     // de-chunked
  size_t consumed = 0;  // bytes of the input this response took

  std::vector<std::string> All(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) out.push_back(v);
    return out;
  }
  std::optional<std::string> Get(std::string_view name) const {
    auto all = All(name);
    if (all.empty()) return std::nullopt;
    return all.front();
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) out.push_back(k);
    return out;
  }
};

// Reads one response from `raw` (which may hold more); `headOnly` for the
// reply to HEAD. A body without a length runs to the end of `raw`.
inline Response ParseResponse(std::string_view raw, bool headOnly = false) {
  Response r;
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return r;
  std::istringstream head(std::string(raw.substr(0, end)));
  std::string line;
  std::getline(head, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  r.statusLine = line;
  if (line.size() >= 12) r.status = std::atoi(line.c_str() + 9);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  size_t at = end + 4;
  const bool bodyless = headOnly || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
  if (bodyless) {
  } else if (auto te = r.Get("Transfer-Encoding"); te && te->find("chunked") != std::string::npos) {
    for (;;) {
      const size_t eol = raw.find("\r\n", at);
      if (eol == std::string_view::npos) return r;
      const size_t size = std::strtoul(std::string(raw.substr(at, eol - at)).c_str(), nullptr, 16);
      at = eol + 2;
      if (size == 0) {
        const size_t trailerEnd = raw.find("\r\n", at);
        if (trailerEnd == std::string_view::npos) return r;
        at = trailerEnd + 2;
        break;
      }
      if (at + size + 2 > raw.size()) return r;
      r.body.append(raw.substr(at, size));
      at += size + 2;
    }
  } else if (auto len = r.Get("Content-Length")) {
    const size_t n = std::strtoul(len->c_str(), nullptr, 10);
    if (at + n > raw.size()) return r;
    r.body = raw.substr(at, n);
    at += n;
  } else {
    r.body = raw.substr(at);
    at = raw.size();
  }
  r.consumed = at;
  r.ok = true;
  return r;
}

// ---- upstream resolver ----------------------------------------------------------

// Answers A questions for the names it was given (any letter case, with or
// without the trailing dot) and NXDOMAIN for everything else.
class FakeResolver : public dns::Resolver {
 public:
  void Add(std::string name, std::string ipv4) {
    std::lock_guard lock(mu_);
    names_[lower(std::move(name))] = std::move(ipv4);
  }
  int Queries(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = queries_.find(lower(name));
    return it == queries_.end() ? 0 : it->second;
  }

  boost::asio::awaitable<Result<std::vector<uint8_t>>> Resolve(std::span<const uint8_t> query) override {
    using namespace dns::wire;
    auto msg = Message::Parse(query);
    if (!msg) co_return Fail("fake resolver: unreadable query");
    auto q = msg->FirstQuestion();
    if (!q) co_return Fail("fake resolver: no question");
    std::string name = lower(q->name.ToText());
    if (!name.empty() && name.back() == '.') name.pop_back();
    std::optional<std::string> ip;
    {
      std::lock_guard lock(mu_);
      ++queries_[name];
      if (auto it = names_.find(name); it != names_.end()) ip = it->second;
    }
    std::vector<uint8_t> out(1232);
    auto w = StartReply(out, *msg);
    if (!w) co_return std::unexpected(w.error());
    auto addr = ip ? net::IP::Parse(*ip) : std::nullopt;
    if (q->type == kTypeA && addr && addr->Is4()) {
      if (auto added = w->AddRecord(Section::Answer, q->name, kTypeA, kClassIN, 60,
                                    std::span<const uint8_t>(addr->Bytes(), 4));
          !added)
        co_return std::unexpected(added.error());
    } else if (!ip) {
      w->Head().rcode = kRcodeNXDomain;
    }
    auto wire = w->Finish();
    co_return std::vector<uint8_t>(wire.begin(), wire.end());
  }
  std::string String() const override { return "fake://resolver"; }

 private:
  static std::string lower(std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  }
  mutable std::mutex mu_;
  std::map<std::string, std::string> names_;
  std::map<std::string, int> queries_;
};

// ---- access-control list ------------------------------------------------------------

// Writes the decision the test chose (or fails) and records what it saw.
class FakeACL : public acl::ACL {
 public:
  std::string decision;  // written when not empty
  bool fail = false;

  Status ConfigAndStart(const log::Logger&, const conf::Tree&) override { return Ok(); }
  Status Decide(acl::ConnInfo& info) override {
    {
      std::lock_guard lock(mu_);
      domains_.emplace_back(info.Domain);
      sources_.push_back(info.SrcIP.String());
    }
    if (fail) return Fail("cidr list: cannot examine the request");
    if (!decision.empty()) info.Decision = decision;
    return Ok();
  }
  std::string_view Name() const override { return "fake"; }
  uint64_t Priority() const override { return 0; }
  void Stop() override {}

  std::vector<std::string> Domains() const {
    std::lock_guard lock(mu_);
    return domains_;
  }
  std::vector<std::string> Sources() const {
    std::lock_guard lock(mu_);
    return sources_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> domains_;
  std::vector<std::string> sources_;
};

// ---- process memory ---------------------------------------------------------------

// Resident set size of this process in KiB, from /proc/self/status.
inline long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

}  // namespace veilgate::httpproxy::peers
