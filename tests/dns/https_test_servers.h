// Real servers for the DNS-over-HTTPS upstream tests, all on loopback: a test
// PKI made with openssl, knotd serving a small zone on 127.0.0.2, dnsdist's
// DoH front end (h2) before it, and a Python HTTP/1.1-only DoH server. Every
// server runs in a temporary folder and is stopped by its PID.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace veilgate::dns::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vg-doh-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

inline void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void runOrThrow(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

// A TCP port on 127.0.0.1 that nobody listens on right now.
inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline bool canConnect(const std::string& ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A child process with its output in a log file; stopped (SIGTERM, then
// SIGKILL) when destroyed.
class Process {
 public:
  Process() = default;
  Process(const std::vector<std::string>& argv, const fs::path& log) : log_(log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  Process(Process&& o) noexcept : pid_(o.pid_), log_(std::move(o.log_)) { o.pid_ = -1; }
  Process& operator=(Process&& o) noexcept {
    Stop();
    pid_ = o.pid_;
    log_ = std::move(o.log_);
    o.pid_ = -1;
    return *this;
  }
  ~Process() { Stop(); }

  bool Running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  // Waits (at most `limit`) until ip:port accepts connections.
  void WaitListening(const std::string& ip, int port, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!canConnect(ip, port)) {
      if (!Running() || std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error(fmt::format("server on {}:{} did not start: {}", ip, port, readFile(log_)));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  fs::path log_;
};

// A test CA and a server certificate for "doh.test" (SAN) signed by it.
struct TestPKI {
  fs::path caCert, serverCert, serverKey;

  static TestPKI Make(const fs::path& dir) {
    TestPKI pki{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    const std::string d = dir.string();
    writeFile(dir / "server.ext",
              "subjectAltName=DNS:doh.test\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n");
    runOrThrow(fmt::format(
        "cd {0} && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj '/CN=veilgate test CA' -keyout ca.key -out ca.pem >openssl.log 2>&1 && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=doh.test' "
        "-keyout server.key -out server.csr >>openssl.log 2>&1 && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile server.ext -out server.pem >>openssl.log 2>&1",
        d));
    return pki;
  }
};

// knotd, authoritative for "test." on 127.0.0.2: www A/AAAA and q0..q99 with
// A 198.51.100.<n>.
class KnotServer {
 public:
  void Start(const fs::path& dir) {
    dir_ = dir / "knot";
    fs::create_directories(dir_);
    port_ = freePort();
    std::string zone =
        "$ORIGIN test.\n$TTL 300\n"
        "@ SOA ns.test. hostmaster.test. 1 3600 900 604800 300\n"
        "@ NS ns.test.\nns A 127.0.0.2\nwww A 192.0.2.10\nwww AAAA 2001:db8::10\n";
    for (int i = 0; i < 100; ++i) zone += fmt::format("q{} A 198.51.100.{}\n", i, i);
    writeFile(dir_ / "test.zone", zone);
    writeFile(dir_ / "knot.conf", fmt::format(R"(server:
    rundir: "{0}"
    listen: 127.0.0.2@{1}
    udp-workers: 1
    tcp-workers: 1
    background-workers: 1
database:
    storage: "{0}"
log:
  - target: stderr
    any: warning
zone:
  - domain: test.
    file: "{0}/test.zone"
)",
                                              dir_.string(), port_));
    proc_ = Process({"knotd", "-c", (dir_ / "knot.conf").string()}, dir_ / "knotd.log");
    proc_.WaitListening("127.0.0.2", port_);
  }
  int Port() const { return port_; }

 private:
  fs::path dir_;
  int port_ = 0;
  Process proc_;
};

// dnsdist with a DoH front end on 127.0.0.1 (h2 by ALPN) before knotd.
// drop.test. is dropped (dnsdist answers HTTP 403); silent.test. goes to a
// backend where nobody listens, so its answer takes dnsdist's own time-out.
class DnsdistDoH {
 public:
  void Start(const fs::path& dir, const TestPKI& pki, int backendPort) {
    dir_ = dir / "dnsdist";
    fs::create_directories(dir_);
    dohPort_ = freePort();
    writeFile(dir_ / "dnsdist.conf", fmt::format(R"(setSecurityPollSuffix("")
setLocal("127.0.0.1:{0}")
newServer({{address="127.0.0.2:{1}", checkName="test.", checkType="SOA", mustResolve=true}})
newServer({{address="127.0.0.2:{5}", pool="silent"}}):setUp()
addAction(QNameRule("drop.test."), DropAction())
addAction(QNameRule("silent.test."), PoolAction("silent"))
addDOHLocal("127.0.0.1:{2}", "{3}", "{4}", "/dns-query")
)",
                                                 freePort(), backendPort, dohPort_, pki.serverCert.string(),
                                                 pki.serverKey.string(), freePort()));
    Restart();
  }
  // Stops dnsdist (closing every connection) and starts it again on the
  // same port.
  void Restart() {
    proc_.Stop();
    proc_ = Process({"dnsdist", "--supervised", "--disable-syslog", "-C", (dir_ / "dnsdist.conf").string()},
                    dir_ / "dnsdist.log");
    proc_.WaitListening("127.0.0.1", dohPort_);
  }
  int Port() const { return dohPort_; }

 private:
  fs::path dir_;
  int dohPort_ = 0;
  Process proc_;
};

// The HTTP/1.1-only DoH server of https_h1_server.py.
class PythonH1DoH {
 public:
  void Start(const fs::path& dir, const TestPKI& pki) {
    port_ = freePort();
    // ctest names the repository (compilers may record __FILE__ relative to the build).
    const char* source = std::getenv("VG_SOURCE_DIR");
    const fs::path script =
        (source && *source ? fs::path(source) / "tests/dns" : fs::path(__FILE__).parent_path()) /
        "https_h1_server.py";
    proc_ = Process({"/usr/bin/python3", script.string(), std::to_string(port_), pki.serverCert.string(),
                     pki.serverKey.string()},
                    dir / "h1server.log");
    proc_.WaitListening("127.0.0.1", port_);
  }
  int Port() const { return port_; }

 private:
  int port_ = 0;
  Process proc_;
};

}  // namespace veilgate::dns::testing
