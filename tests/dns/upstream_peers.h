// Real peers for the upstream resolver tests and benchmark, all on loopback:
// knotd serving a small zone over UDP and TCP, dnsdist in front of it for
// DNS over TLS (knotd 3.2 serves no DoT) with a certificate made by openssl
// for the test, danted as a SOCKS5 proxy, and a scripted fake upstream for
// the faults a real server does not make on demand. Every child process is
// stopped by its process id when its object goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dns/wire/wire.h"

extern char** environ;

namespace veilgate::dns::upstream_testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
inline constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
using Bytes = std::vector<uint8_t>;

// Runs `task` on `io` until it ends or `limit` passes; other work on the
// context (idle upstream connections) does not keep it waiting. False when
// the task did not finish.
inline bool RunTask(asio::io_context& io, asio::awaitable<void> task,
                    std::chrono::seconds limit = std::chrono::seconds(60)) {
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    done = true;
    failure = e;
    io.stop();
  });
  io.restart();
  io.run_for(limit);
  if (failure) std::rethrow_exception(failure);
  return done;
}

class TempDir {
 public:
  TempDir() {
    char path[] = "/tmp/vg-upstream-XXXXXX";
    if (::mkdtemp(path)) path_ = path;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& text) const { std::ofstream(File(name)) << text; }
  std::string Read(const std::string& name) const {
    std::ifstream in(File(name));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string path_;
};

// A child process with its output in a file; SIGTERM, then SIGKILL, when
// the object goes.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::string& logPath) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 150; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// A port free for both TCP and UDP on `addr` a moment ago, for a child
// process to bind.
inline uint16_t FreePort(const std::string& addr) {
  asio::io_context io;
  for (int i = 0; i < 50; ++i) {
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address(addr), 0));
    const uint16_t port = a.local_endpoint().port();
    boost::system::error_code ec;
    udp::socket u(io);
    u.open(udp::v4(), ec);
    u.bind(udp::endpoint(asio::ip::make_address(addr), port), ec);
    if (!ec) return port;
  }
  return 0;
}

inline bool CanConnect(const std::string& addr, uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address(addr), port), ec);
  return !ec;
}

// Sends a SOA query for `zone` over UDP and waits up to 200 ms for any reply.
inline bool AnswersUDP(const std::string& addr, uint16_t port, const std::string& zone) {
  asio::io_context io;
  udp::socket s(io, udp::v4());
  std::array<uint8_t, 512> q;
  auto n = wire::BuildQuery(q, {.id = 7, .name = zone, .type = wire::kTypeSOA});
  if (!n) return false;
  boost::system::error_code ec;
  s.send_to(asio::buffer(q.data(), *n), udp::endpoint(asio::ip::make_address(addr), port), 0, ec);
  if (ec) return false;
  s.non_blocking(true);
  for (int i = 0; i < 20; ++i) {
    std::array<uint8_t, 4096> r;
    udp::endpoint from;
    s.receive_from(asio::buffer(r), from, 0, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

template <class F>
bool WaitFor(F&& ready, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// The zone the real-peer tests and the benchmark ask: names with both
// address families, one family only, a CNAME, a DNAME, and a name whose
// TXT records do not fit in 1300 bytes (so UDP answers come truncated).
inline std::string TestZone() {
  std::string zone =
      "$ORIGIN up.test.\n"
      "$TTL 300\n"
      "@ SOA ns.up.test. hostmaster.up.test. 1 3600 900 604800 300\n"
      "@ NS ns\n"
      "ns A 127.0.0.2\n"
      "www A 192.0.2.10\n"
      "www AAAA 2001:db8::10\n"
      "v4only A 192.0.2.4\n"
      "v6only AAAA 2001:db8::6\n"
      "alias CNAME www\n"
      "dn DNAME target.example.\n";
  for (int i = 0; i < 40; ++i)
    zone += "big TXT \"record " + std::to_string(i) + " padding padding padding padding padding padding\"\n";
  return zone;
}

// knotd serving TestZone() on 127.0.0.2:<port>, UDP and TCP.
class Knot {
 public:
  Knot() {
    if (dir_.Path().empty()) return;
    port_ = FreePort("127.0.0.2");
    dir_.Write("up.test.zone", TestZone());
    dir_.Write("knot.conf",
               "server:\n"
               "    rundir: \"" +
                   dir_.Path() +
                   "\"\n"
                   "    listen: 127.0.0.2@" +
                   std::to_string(port_) +
                   "\n"
                   "    udp-workers: 1\n"
                   "    tcp-workers: 1\n"
                   "    background-workers: 1\n"
                   "log:\n"
                   "  - target: stderr\n"
                   "    any: warning\n"
                   "database:\n"
                   "    storage: \"" +
                   dir_.Path() +
                   "\"\n"
                   "template:\n"
                   "  - id: default\n"
                   "    storage: \"" +
                   dir_.Path() +
                   "\"\n"
                   "    zonefile-sync: -1\n"
                   "    journal-content: none\n"
                   "zone:\n"
                   "  - domain: up.test.\n"
                   "    file: \"" +
                   dir_.File("up.test.zone") + "\"\n");
    knotd_ = std::make_unique<Child>(std::vector<std::string>{"knotd", "-c", dir_.File("knot.conf")},
                                     dir_.File("knotd.log"));
    ready_ = WaitFor([&] { return knotd_->Running() && AnswersUDP("127.0.0.2", port_, "up.test."); }) &&
             WaitFor([&] { return CanConnect("127.0.0.2", port_); });
  }
  bool Ready() const { return ready_; }
  uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.2:" + std::to_string(port_); }
  std::string Log() const { return dir_.Read("knotd.log"); }

 private:
  TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<Child> knotd_;
  bool ready_ = false;
};

// A test CA and a server certificate for "dot.test" and 127.0.0.2, made
// with the openssl command.
class TestCertificates {
 public:
  explicit TestCertificates(const TempDir& dir) : dir_(dir) {
    dir.Write("server.ext",
              "basicConstraints=CA:FALSE\n"
              "keyUsage=digitalSignature\n"
              "extendedKeyUsage=serverAuth\n"
              "subjectAltName=DNS:dot.test,IP:127.0.0.2\n");
    const std::string d = dir.Path();
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string cmd =
        "cd " + d +
        " && "
        "openssl req -x509 " +
        ec +
        " -keyout ca.key -out ca.pem -days 2 -subj /CN=veilgate-test-ca "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign >>openssl.log 2>&1 "
        "&& "
        "openssl req " +
        ec +
        " -keyout server.key -out server.csr -subj /CN=dot.test >>openssl.log 2>&1 && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile server.ext -out server.pem >>openssl.log 2>&1";
    ok_ = std::system(cmd.c_str()) == 0;
  }
  bool Ok() const { return ok_; }
  std::string CA() const { return dir_.File("ca.pem"); }
  std::string Cert() const { return dir_.File("server.pem"); }
  std::string Key() const { return dir_.File("server.key"); }

 private:
  const TempDir& dir_;
  bool ok_ = false;
};

// dnsdist terminating DNS over TLS on 127.0.0.2:<port> in front of a knotd.
// Without maxInFlight dnsdist 1.7 answers only the first of several
// pipelined queries on a connection and then closes it; without it on the
// backend, it opens a connection to knotd per query in flight, and under
// load some of those wait a second for a SYN to be sent again.
class DnsdistTLS {
 public:
  explicit DnsdistTLS(const Knot& knot) : certs_(dir_) {
    if (!certs_.Ok()) return;
    port_ = FreePort("127.0.0.2");
    const uint16_t plain = FreePort("127.0.0.2");
    dir_.Write("dnsdist.conf",
               "setSecurityPollSuffix(\"\")\n"
               "setLocal(\"127.0.0.2:" +
                   std::to_string(plain) +
                   "\")\n"
                   "newServer({address=\"" +
                   knot.Address() +
                   "\", checkInterval=3600, maxInFlight=1000})\n"
                   "addTLSLocal(\"127.0.0.2:" +
                   std::to_string(port_) + "\", \"" + certs_.Cert() + "\", \"" + certs_.Key() +
                   "\", {maxInFlight=1000})\n");
    dnsdist_ = std::make_unique<Child>(std::vector<std::string>{"dnsdist", "--supervised", "--disable-syslog",
                                                                "-C", dir_.File("dnsdist.conf")},
                                       dir_.File("dnsdist.log"));
    ready_ = WaitFor([&] { return dnsdist_->Running() && CanConnect("127.0.0.2", port_); });
  }
  bool Ready() const { return ready_; }
  uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.2:" + std::to_string(port_); }
  std::string CA() const { return certs_.CA(); }
  std::string Log() const { return dir_.Read("dnsdist.log") + dir_.Read("openssl.log"); }

 private:
  TempDir dir_;
  TestCertificates certs_;
  uint16_t port_ = 0;
  std::unique_ptr<Child> dnsdist_;
  bool ready_ = false;
};

// danted on 127.0.0.1:<port> without authentication, relaying out of lo.
class Danted {
 public:
  Danted() {
    port_ = FreePort("127.0.0.1");
    dir_.Write("danted.conf", "logoutput: " + dir_.File("danted.log") +
                                  "\n"
                                  "internal: 127.0.0.1 port = " +
                                  std::to_string(port_) +
                                  "\n"
                                  "external: lo\n"
                                  "socksmethod: none\n"
                                  "clientmethod: none\n"
                                  "user.privileged: root\n"
                                  "user.unprivileged: nobody\n"
                                  "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                  "socks pass {\n"
                                  "  from: 127.0.0.0/8 to: 0.0.0.0/0\n"
                                  "  command: connect udpassociate udpreply\n"
                                  "  log: connect error\n"
                                  "}\n");
    danted_ = std::make_unique<Child>(
        std::vector<std::string>{"danted", "-f", dir_.File("danted.conf"), "-p", dir_.File("danted.pid")},
        dir_.File("danted.out"));
    ready_ = WaitFor([&] { return danted_->Running() && CanConnect("127.0.0.1", port_); });
  }
  bool Ready() const { return ready_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Log() const { return dir_.Read("danted.log") + dir_.Read("danted.out"); }

 private:
  TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<Child> danted_;
  bool ready_ = false;
};

// ---- the scripted fake upstream ----

// What the fake knows about one query it received.
struct FakeQuery {
  bool tcp = false;
  int connection = 0;  // TCP: which accepted connection (from 1), UDP: 0
  int index = 0;       // TCP: which query on that connection (from 0)
  uint16_t sourcePort = 0;
  Bytes raw;
};

// What the fake does about it: the messages to send back, in order (UDP:
// one datagram each; TCP: each behind its length), then, over TCP,
// whether to close the connection.
struct FakeReply {
  std::vector<Bytes> messages;
  bool close = false;
};

using FakeScript = std::function<FakeReply(const FakeQuery&, const wire::Message&)>;

// A reply to `query` from its header and first question on, with the
// records given as (owner, type, rdata), and the response code.
struct FakeRecord {
  std::string owner;
  uint16_t type;
  Bytes rdata;
};

inline Bytes NameWire(const std::string& text) {
  auto name = wire::NameBuffer::FromText(text);
  return name ? Bytes(name->Wire().begin(), name->Wire().end()) : Bytes{};
}
inline FakeRecord ARecord(const std::string& owner, std::array<uint8_t, 4> ip) {
  return {owner, wire::kTypeA, Bytes(ip.begin(), ip.end())};
}
inline FakeRecord CNAMERecord(const std::string& owner, const std::string& target) {
  return {owner, wire::kTypeCNAME, NameWire(target)};
}

inline Bytes Reply(const wire::Message& query, const std::vector<FakeRecord>& answers, uint8_t rcode = 0,
                   bool tc = false) {
  Bytes out(65535);
  auto w = wire::StartReply(out, query);
  if (!w) return {};
  w->Head().rcode = rcode;
  w->Head().tc = tc;
  w->Head().ra = true;
  for (const auto& rr : answers) {
    auto owner = wire::NameBuffer::FromText(rr.owner);
    if (!owner) return {};
    if (!w->AddRecord(wire::Section::Answer, owner->View(), rr.type, wire::kClassIN, 60, rr.rdata)) return {};
  }
  auto bytes = w->Finish();
  return Bytes(bytes.begin(), bytes.end());
}

// A reply to another question (name, type) with the query's ID.
inline Bytes ReplyForOtherQuestion(const wire::Message& query, const std::string& name, uint16_t type) {
  Bytes out(512);
  wire::Header h;
  h.id = query.Head().id;
  h.qr = true;
  h.rd = true;
  wire::Writer w(out, h);
  if (!w.AddQuestion(std::string_view(name), type)) return {};
  auto bytes = w.Finish();
  return Bytes(bytes.begin(), bytes.end());
}

inline Bytes WithID(Bytes message, uint16_t id) {
  message[0] = static_cast<uint8_t>(id >> 8);
  message[1] = static_cast<uint8_t>(id);
  return message;
}

// UDP and TCP on 127.0.0.3:<port>, served by its own thread. The script
// runs on that thread; the counters may be read from the test at any time.
class FakeUpstream {
 public:
  explicit FakeUpstream(FakeScript script, size_t tcpReverseBatch = 0)
      : script_(std::move(script)), reverseBatch_(tcpReverseBatch) {
    const auto addr = asio::ip::make_address("127.0.0.3");
    acceptor_ = std::make_unique<tcp::acceptor>(io_, tcp::endpoint(addr, 0));
    port_ = acceptor_->local_endpoint().port();
    udp_ = std::make_unique<udp::socket>(io_, udp::endpoint(addr, port_));
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    asio::co_spawn(io_, udpLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeUpstream() {
    io_.stop();
    thread_.join();
  }

  std::string Address() const { return "127.0.0.3:" + std::to_string(port_); }
  int UDPQueries() const { return udpQueries_.load(); }
  int TCPQueries() const { return tcpQueries_.load(); }
  int Connections() const { return connections_.load(); }
  std::vector<FakeQuery> Queries() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  FakeReply run(FakeQuery q) {
    auto msg = wire::Message::Parse(q.raw);
    FakeReply reply;
    if (msg) reply = script_(q, *msg);
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(q));
    return reply;
  }

  asio::awaitable<void> udpLoop() {
    Bytes buf(65535);
    udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await udp_->async_receive_from(asio::buffer(buf), from, use_nothrow);
      if (ec) co_return;
      ++udpQueries_;
      FakeReply reply = run(FakeQuery{false, 0, 0, from.port(), Bytes(buf.begin(), buf.begin() + n)});
      for (const Bytes& m : reply.messages) co_await udp_->async_send_to(asio::buffer(m), from, use_nothrow);
    }
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, s] = co_await acceptor_->async_accept(use_nothrow);
      if (ec) co_return;
      asio::co_spawn(io_, session(std::move(s), ++connections_), asio::detached);
    }
  }

  asio::awaitable<void> session(tcp::socket s, int connection) {
    std::vector<Bytes> held;  // replies kept back to send in reverse order
    for (int index = 0;; ++index) {
      std::array<uint8_t, 2> len;
      auto [ec, n] = co_await asio::async_read(s, asio::buffer(len), use_nothrow);
      if (ec) co_return;
      Bytes body((len[0] << 8) | len[1]);
      auto [ec2, m] = co_await asio::async_read(s, asio::buffer(body), use_nothrow);
      if (ec2) co_return;
      ++tcpQueries_;
      FakeReply reply = run(FakeQuery{true, connection, index, s.remote_endpoint().port(), std::move(body)});
      for (Bytes& msg : reply.messages) {
        Bytes framed{static_cast<uint8_t>(msg.size() >> 8), static_cast<uint8_t>(msg.size())};
        framed.insert(framed.end(), msg.begin(), msg.end());
        held.push_back(std::move(framed));
      }
      if (reverseBatch_ == 0) {
        for (const Bytes& framed : held) co_await asio::async_write(s, asio::buffer(framed), use_nothrow);
        held.clear();
      } else if (held.size() >= reverseBatch_ || reply.close) {
        for (auto it = held.rbegin(); it != held.rend(); ++it)
          co_await asio::async_write(s, asio::buffer(*it), use_nothrow);
        held.clear();
      }
      if (reply.close) {
        boost::system::error_code ignored;
        s.shutdown(tcp::socket::shutdown_both, ignored);
        s.close(ignored);
        co_return;
      }
    }
  }

  FakeScript script_;
  size_t reverseBatch_;
  asio::io_context io_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::unique_ptr<udp::socket> udp_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<int> udpQueries_{0}, tcpQueries_{0}, connections_{0};
  mutable std::mutex mu_;
  std::vector<FakeQuery> seen_;
};

}  // namespace veilgate::dns::upstream_testing
