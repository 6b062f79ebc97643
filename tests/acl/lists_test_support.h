// Helpers shared by the list tests: a temporary folder, a configuration tree
// built in code, the captured log, and a small HTTP/1.1 server on 127.0.0.1
// that serves canned replies (lists, redirects, error pages, broken bodies).
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "acl/acl.h"
#include "conf/tree.h"
#include "conf/tree_node.h"
#include "log/logger.h"
#include "support/log_capture.h"
#include "support/source_dir.h"
#include "support/temp_dir.h"

namespace veilgate::acl::testing {

using support::TempDir;

// A guard against a test hanging, never a timing.
constexpr auto kWait = std::chrono::seconds(20);

// A list file's text: each line ended by a newline.
inline std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A client endpoint from an address text the test knows to be valid.
inline Endpoint EndpointOf(std::string_view ip, uint16_t port = 40000) {
  std::optional<net::IP> parsed = net::IP::Parse(ip);
  EXPECT_TRUE(parsed.has_value()) << ip;
  return Endpoint{parsed.value_or(net::IP()), port};
}

// Two threads deciding through `decide` while `rewrite(i)` replaces the list's
// file over and over, until both threads are done; the reloads must never
// show a decider a half-built list.
template <class Decide, class Rewrite>
void RaceDecidersAgainstRewrites(Decide decide, Rewrite rewrite) {
  std::atomic<int> running{2};
  auto decider = [&] {
    decide();
    --running;
  };
  std::thread a(decider), b(decider);
  for (int i = 0; i < 100000 && running.load() > 0; ++i) rewrite(i);
  a.join();
  b.join();
}

// A configuration tree from dotted keys: {{"acl.domain.path", Text("x")}}.
inline conf::Node Text(std::string v) { return conf::Node::OfText(std::move(v)); }
inline conf::Node Int(int64_t v) { return conf::Node::OfInt(v); }
inline conf::Node Bool(bool v) { return conf::Node::OfBool(v); }
inline conf::Node TextList(std::vector<std::string> items) {
  conf::Node n = conf::Node::OfList();
  for (std::string& s : items) n.list.push_back(conf::Node::OfText(std::move(s)));
  return n;
}

inline conf::Tree MakeTree(std::vector<std::pair<std::string, conf::Node>> settings) {
  conf::Node root = conf::Node::OfMap();
  for (auto& [path, value] : settings) {
    conf::Node* at = &root;
    size_t start = 0;
    for (;;) {
      size_t dot = path.find('.', start);
      std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      if (dot == std::string::npos) {
        at->map[key] = std::move(value);
        break;
      }
      conf::Node& next = at->map[key];
      if (!next.IsMap()) next = conf::Node::OfMap();
      at = &next;
      start = dot + 1;
    }
  }
  return conf::Tree(std::make_shared<const conf::Node>(std::move(root)));
}

// The process log, captured for one test, with every level shown.
class LogLines {
 public:
  bool Ok() const { return capture_.Ok(); }

  // Each line without its time stamp: "INF > message key=value ...".
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const std::string& line : capture_.Lines()) out.push_back(support::AfterTime(line));
    return out;
  }
  // The lines whose level is level ("DBG", "INF", "WRN", "ERR") and whose
  // message is exactly msg (followed by fields or nothing).
  std::vector<std::string> With(std::string_view level, std::string_view msg) const {
    std::string head = fmt::format("{} > {}", level, msg);
    std::vector<std::string> out;
    for (const std::string& line : Lines())
      if (line == head || line.starts_with(head + " ")) out.push_back(line);
    return out;
  }
  size_t Count(std::string_view level, std::string_view msg) const { return With(level, msg).size(); }
  // Lines at one level, whatever the message.
  size_t CountLevel(std::string_view level) const {
    size_t n = 0;
    for (const std::string& line : Lines())
      if (line.starts_with(std::string(level) + " ")) ++n;
    return n;
  }

 private:
  support::LogCapture capture_{support::Levels::All};
};

// Canned HTTP/1.1 replies by request path, one connection at a time, each
// closed after its reply. Unknown paths get a 404 HTML page.
class HttpServer {
 public:
  struct Reply {
    int status = 200;
    std::string reason = "OK";
    std::vector<std::string> headers;  // "Location: /list"
    std::string body;
    // Announce this many body bytes but send only body, then close: the
    // client sees the connection break in the middle of the body.
    std::optional<size_t> announcedLength;
  };

  HttpServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 16) != 0 || ::pipe(wake_) != 0)
      return;
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~HttpServer() {
    if (thread_.joinable()) {
      char b = 0;
      (void)!::write(wake_[1], &b, 1);
      thread_.join();
    }
    if (listen_ >= 0) ::close(listen_);
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
  }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  bool Ok() const { return port_ != 0; }
  std::string URL(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  void Serve(const std::string& path, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(reply);
  }
  void Redirect(const std::string& path, const std::string& location, int status = 302) {
    Serve(path, Reply{status, "Found", {"Location: " + location}, "", std::nullopt});
  }
  std::vector<std::string> Requested() const {
    std::lock_guard lock(mu_);
    return requested_;
  }

 private:
  void run() {
    for (;;) {
      pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      int conn = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      handle(conn);
      ::close(conn);
    }
  }

  void handle(int conn) {
    timeval limit{5, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    size_t sp1 = request.find(' ');
    size_t sp2 = request.find(' ', sp1 + 1);
    std::string path = (sp1 == std::string::npos || sp2 == std::string::npos)
                           ? std::string()
                           : request.substr(sp1 + 1, sp2 - sp1 - 1);
    Reply reply{404,
                "Not Found",
                {"Content-Type: text/html"},
                "<html>\n<head><title>404 Not Found</title></head>\n<body>Not Found</body>\n</html>\n",
                std::nullopt};
    {
      std::lock_guard lock(mu_);
      requested_.push_back(path);
      if (auto it = replies_.find(path); it != replies_.end()) reply = it->second;
    }
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reply.reason);
    for (const std::string& h : reply.headers) head += h + "\r\n";
    head += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n",
                        reply.announcedLength.value_or(reply.body.size()));
    writeAll(conn, head);
    writeAll(conn, reply.body);
  }

  static void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  int listen_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::vector<std::string> requested_;
};

// A closed port on 127.0.0.1: bound, never listened on, so a connect is refused.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      socklen_t len = sizeof addr;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin_port);
    }
  }
  ~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string URL(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

using support::SourceDir;

}  // namespace veilgate::acl::testing
