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
#include "support/child.h"
#include "support/fakes.h"
#include "support/source_dir.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace veilgate::httpproxy::peers {

using support::SourceDir;

// ---- child processes ----------------------------------------------------------

using support::RunResult;

// Runs a program to its end; `output` holds its standard output alone. The
// caller bounds its time (curl --max-time); the limit here is a backstop.
inline RunResult RunProgram(const std::vector<std::string>& args) {
  return support::RunProgram(args, std::chrono::minutes(2), support::Errors::Apart);
}

// origin.py on address:port (0: any), stopped by its process id when the
// object goes.
class Origin {
 public:
  explicit Origin(const std::string& address = "127.0.0.2", uint16_t port = 0) : address_(address) {
    const std::string script = SourceDir() + "/tests/httpproxy/origin.py";
    child_ = support::Child({"/usr/bin/python3", script, address, std::to_string(port)},
                            dir_.File("origin.out"), {.separateErrors = true});
    // The first line it writes is the port.
    std::string line;
    support::WaitUntil([&] {
      line = dir_.Read("origin.out");
      return line.find('\n') != std::string::npos || !child_.Running();
    });
    port_ = static_cast<uint16_t>(std::atoi(line.c_str()));
  }

  bool Ready() const { return port_ != 0; }
  uint16_t Port() const { return port_; }
  std::string PortText() const { return std::to_string(port_); }
  // "127.0.0.2:PORT"
  std::string HostPort() const { return address_ + ":" + PortText(); }

 private:
  support::TempDir dir_{"vg-origin"};
  support::Child child_;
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

using FakeResolver = support::TableResolver;
using FakeACL = support::FakeList;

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
