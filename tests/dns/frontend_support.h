// Peers and tools for the DNS front-end tests: an upstream resolver that
// answers from a script, a small access list deciding by the first label,
// the service's listeners on an io_context of two threads, blocking wire
// clients, kdig and openssl as child processes, and a reading of replies.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "acl/acl.h"
#include "conf/config.h"
#include "dns/client.h"
#include "dns/handler.h"
#include "dns/resolver.h"
#include "dns/run_dns.h"
#include "dns/wire/text.h"
#include "dns/wire/wire.h"
#include "metrics/metrics.h"
#include "service/service.h"
#include "support/child.h"
#include "support/fakes.h"
#include "support/temp_dir.h"

namespace veilgate::dns::frontend_testing {

namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A step of a message the test builds: a writer failure fails the test
// instead of leaving a message shorter than the test believes.
template <class R>
void Wrote(const R& result, std::string_view what) {
  if (!result) ADD_FAILURE() << what << ": " << result.error().Message();
}

// ---- files and child processes ---------------------------------------------

using support::RunProgram;
using support::RunResult;
using support::TempDir;

// A self-signed certificate for 127.0.0.1 and its key, made by openssl.
struct CertFiles {
  std::string cert, key;
};
inline std::optional<CertFiles> MakeSelfSigned(const TempDir& dir, const std::string& prefix = "dot") {
  CertFiles f{dir.File(prefix + "-cert.pem"), dir.File(prefix + "-key.pem")};
  auto r = RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                       "-nodes", "-keyout", f.key, "-out", f.cert, "-days", "2", "-subj", "/CN=dns.test",
                       "-addext", "subjectAltName=IP:127.0.0.1,DNS:dns.test"});
  if (r.status != 0) return std::nullopt;
  return f;
}

// ---- a scripted upstream ------------------------------------------------------

// Names the upstream knows (compared without case); any other name gets
// one A record 198.51.100.1 owned by the name as asked.
//   pass.example.  CNAME (compressed on the wire) + A + RRSIG, with authority
//                  and additional records and an OPT that must not pass
//   nx.example.    NXDOMAIN with a SOA in the authority section
//   fail.example.  no response: the query fails
//   big.example.   30 TXT records: about 1.3 KB
//   huge.example.  100 TXT records: about 6.6 KB, more than UDP ever carries
//   gate.example.  answered once Open() has been called
//   mx.example.    an MX record whose exchange name is compressed
class ScriptedResolver final : public Resolver {
 public:
  asio::awaitable<Result<Bytes>> Resolve(std::span<const uint8_t> query) override {
    auto q = wire::Message::Parse(query);
    if (!q || !q->FirstQuestion()) co_return Fail("fake upstream: bad query");
    const auto question = *q->FirstQuestion();
    const std::string name = question.name.ToText();
    {
      std::lock_guard lock(mu_);
      asked_.push_back(name + " " + wire::TypeToString(question.type));
    }
    const std::string key = Lower(name);
    if (key == "fail.example.") co_return Fail("fake upstream: i/o timeout");
    if (key == "gate.example.") {
      asio::steady_timer t(co_await asio::this_coro::executor);
      for (int i = 0; i < 2000 && !open_.load(); ++i) {
        t.expires_after(5ms);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
    co_return respond(*q, key);
  }
  std::string String() const override { return "fake://upstream"; }

  void Open() { open_ = true; }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  static Bytes respond(const wire::Message& q, const std::string& key) {
    Bytes out(65535);
    auto w = wire::StartReply(out, q);
    if (!w) return {};
    w->Head().ra = true;
    const auto qn = q.FirstQuestion()->name;
    auto name = [](const char* text) { return *wire::NameBuffer::FromText(text); };
    auto add = [&](wire::Section s, const wire::NameView& owner, uint16_t type, uint32_t ttl, Bytes rdata) {
      Wrote(w->AddRecord(s, owner, type, wire::kClassIN, ttl, rdata), "fake upstream record");
    };
    if (key == "pass.example.") {
      // The CNAME target "www" + pointer to the question name, as a real
      // server compresses it.
      add(wire::Section::Answer, qn, wire::kTypeCNAME, 300, {3, 'w', 'w', 'w', 0xC0, 12});
      add(wire::Section::Answer, name("www.pass.example.").View(), wire::kTypeA, 60, {198, 51, 100, 7});
      Bytes sig = {0,    1, 13,  3,   0,   0,   0, 60,  0x65, 0,   0,   0,   0x64, 0,   0, 0,    0x12,
                   0x34, 4, 'p', 'a', 's', 's', 7, 'e', 'x',  'a', 'm', 'p', 'l',  'e', 0, 0xAB, 0xCD};
      add(wire::Section::Answer, name("www.pass.example.").View(), wire::kTypeRRSIG, 60, sig);
      add(wire::Section::Authority, name("pass.example.").View(), wire::kTypeNS, 900,
          {2, 'n', 's', 4, 'p', 'a', 's', 's', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0});
      add(wire::Section::Additional, name("ns.pass.example.").View(), wire::kTypeA, 900, {198, 51, 100, 53});
      Wrote(w->AddOpt({1232, 0, 0, true}), "fake upstream OPT");
    } else if (key == "nx.example.") {
      w->Head().rcode = wire::kRcodeNXDomain;
      Bytes soa = {2, 'n', 's', 0, 4, 'h', 'o', 's', 't', 0, 0, 0, 0, 1, 0,
                   0, 0,   2,   0, 0, 0,   3,   0,   0,   0, 4, 0, 0, 0, 5};
      add(wire::Section::Authority, name("example.").View(), wire::kTypeSOA, 300, soa);
    } else if (key == "big.example." || key == "huge.example.") {
      const int count = key == "big.example." ? 30 : 100;
      for (int i = 0; i < count; ++i) {
        Bytes txt(1, 40);
        for (int j = 0; j < 40; ++j) txt.push_back(static_cast<uint8_t>('a' + (i + j) % 26));
        add(wire::Section::Answer, qn, wire::kTypeTXT, 120, txt);
      }
    } else if (key == "mx.example.") {
      add(wire::Section::Answer, qn, wire::kTypeMX, 3000, {0, 10, 4, 'M', 'a', 'i', 'L', 0xC0, 12});
    } else {
      add(wire::Section::Answer, qn, wire::kTypeA, 30, {198, 51, 100, 1});
    }
    auto msg = w->Finish();
    return Bytes(msg.begin(), msg.end());
  }

  std::mutex mu_;
  std::vector<std::string> asked_;
  std::atomic<bool> open_{false};
};

// ---- a small access list -------------------------------------------------------

// Decides by the first label of the name, in any letter case: proxy →
// ProxyIP, accept → Accept, override → Override, reject → Reject,
// undecided → nothing, aclerror → an error; everything else OriginIP.
inline Status DecideByFirstLabel(acl::ConnInfo& info) {
  const std::string d = Lower(info.Domain);
  auto first = [&](std::string_view label) {
    return d.starts_with(label) && d.size() > label.size() && d[label.size()] == '.';
  };
  if (first("aclerror")) return Fail("cidr: cannot examine the client");
  if (first("proxy"))
    info.Decision = acl::kProxyIP;
  else if (first("accept"))
    info.Decision = acl::kAccept;
  else if (first("override"))
    info.Decision = acl::kOverride;
  else if (first("reject"))
    info.Decision = acl::kReject;
  else if (!first("undecided"))
    info.Decision = acl::kOriginIP;
  return Ok();
}

// ---- the service side ------------------------------------------------------------

// The settings and the service record as start-up leaves them, with the fake
// list (or an empty chain) and the scripted upstream, and counters of its own.
struct TestConfig {
  explicit TestConfig(bool withList = true, std::string v4 = "192.0.2.1", std::string v6 = "2001:db8::1") {
    config.PublicIPv4 = std::move(v4);
    config.PublicIPv6 = std::move(v6);
    if (withList) service.ACL.push_back(list);
    auto client = std::make_shared<DNSClient>();
    client->Resolver = upstream;
    client->C = &config;
    service.DNSClient = client;
    service.ReceivedDNS = &received;
    service.ProxiedDNS = &proxied;
  }
  std::shared_ptr<support::FakeList> list = std::make_shared<support::FakeList>(DecideByFirstLabel);
  std::shared_ptr<ScriptedResolver> upstream = std::make_shared<ScriptedResolver>();
  metrics::Counter received, proxied;
  conf::Config config;
  service::Service service{config};
};

// An io_context served by two threads, for listeners under test; one
// thread, as the service runs each loop, where the upstream UDP pool is used
// (its per-loop state belongs to one thread).
class Loop {
 public:
  explicit Loop(int threads = 2) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Loop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& Context() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

inline uint16_t PortOf(const std::string& hostPort) {
  return static_cast<uint16_t>(std::stoi(hostPort.substr(hostPort.rfind(':') + 1)));
}

// ---- blocking wire clients ---------------------------------------------------------

class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int Fd() const { return fd_; }
  bool Ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

inline sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline void SetTimeout(int fd, std::chrono::milliseconds t) {
  timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>(t.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

inline Socket UDPClient(uint16_t port, std::chrono::milliseconds timeout = 5000ms) {
  Socket s(::socket(AF_INET, SOCK_DGRAM, 0));
  SetTimeout(s.Fd(), timeout);
  sockaddr_in a = Loopback(port);
  ::connect(s.Fd(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  return s;
}

inline void Send(const Socket& s, std::span<const uint8_t> bytes) {
  (void)::send(s.Fd(), bytes.data(), bytes.size(), 0);
}

// One datagram, or nothing when none came in time.
inline std::optional<Bytes> ReceiveDatagram(const Socket& s) {
  Bytes buf(65535);
  ssize_t n = ::recv(s.Fd(), buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

inline std::optional<Bytes> UDPExchange(uint16_t port, std::span<const uint8_t> query) {
  Socket s = UDPClient(port);
  Send(s, query);
  return ReceiveDatagram(s);
}

inline Socket TCPClient(uint16_t port, std::chrono::milliseconds timeout = 5000ms) {
  Socket s(::socket(AF_INET, SOCK_STREAM, 0));
  SetTimeout(s.Fd(), timeout);
  sockaddr_in a = Loopback(port);
  if (::connect(s.Fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Socket();
  return s;
}

inline bool ReadFull(const Socket& s, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(s.Fd(), p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

inline Bytes Framed(std::span<const uint8_t> msg) {
  Bytes out{static_cast<uint8_t>(msg.size() >> 8), static_cast<uint8_t>(msg.size())};
  out.insert(out.end(), msg.begin(), msg.end());
  return out;
}

// One length-prefixed message, or nothing when the connection ended first.
inline std::optional<Bytes> ReadFramed(const Socket& s) {
  uint8_t len[2];
  if (!ReadFull(s, len, 2)) return std::nullopt;
  Bytes msg(size_t{len[0]} << 8 | len[1]);
  if (!ReadFull(s, msg.data(), msg.size())) return std::nullopt;
  return msg;
}

// True when the server closed the connection (EOF or reset) before `limit`.
inline bool ClosedByPeer(const Socket& s, std::chrono::milliseconds limit) {
  pollfd p{s.Fd(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  uint8_t b;
  return ::recv(s.Fd(), &b, 1, MSG_DONTWAIT) <= 0;
}

// ---- queries and replies --------------------------------------------------------------

struct Query {
  std::string name = "proxy.example.";
  uint16_t type = wire::kTypeA;
  uint8_t opcode = wire::kOpcodeQuery;
  bool rd = true;
  bool cd = false;
  uint16_t id = 0x4242;
  uint16_t edns = 0;                       // payload size of an OPT record; 0: none
  std::vector<std::string> moreQuestions;  // after the first
  bool noQuestion = false;
};

inline Bytes Build(const Query& q) {
  Bytes out(1024);
  wire::Header h;
  h.id = q.id;
  h.opcode = q.opcode;
  h.rd = q.rd;
  h.cd = q.cd;
  wire::Writer w(out, h);
  if (!q.noQuestion) {
    Wrote(w.AddQuestion(std::string_view(q.name), q.type), "query question");
    for (const auto& n : q.moreQuestions) Wrote(w.AddQuestion(std::string_view(n), q.type), "query question");
  }
  if (q.edns) Wrote(w.AddOpt({q.edns, 0, 0, true}), "query OPT");
  auto msg = w.Finish();
  return Bytes(msg.begin(), msg.end());
}

// A reply as the tests look at it.
struct ParsedReply {
  wire::Header head;
  std::vector<std::string> questions;  // "Name. A"
  std::vector<std::string> answers;    // zone-file lines
  size_t authority = 0, additional = 0;
  bool uncompressed = false;  // written again by our writer, the bytes are the same
};

inline std::optional<ParsedReply> Read(std::span<const uint8_t> bytes) {
  auto msg = wire::Message::Parse(bytes);
  if (!msg) return std::nullopt;
  ParsedReply r;
  r.head = msg->Head();
  for (const auto& q : msg->Questions())
    r.questions.push_back(q.name.ToText() + " " + wire::TypeToString(q.type));
  for (const auto& rr : msg->Answers()) r.answers.push_back(wire::RecordToText(rr).value_or("?"));
  r.authority = msg->Authority().size();
  r.additional = msg->Additional().size();
  // Our writer never compresses: a compressed reply would come out longer.
  Bytes again(65535);
  wire::Writer w(again, msg->Head());
  for (const auto& q : msg->Questions()) Wrote(w.AddQuestion(q), "reply question written again");
  for (auto s : {wire::Section::Answer, wire::Section::Authority, wire::Section::Additional})
    for (const auto& rr : msg->Records(s)) Wrote(w.AddRecord(s, rr), "reply record written again");
  auto rewritten = w.Finish();
  r.uncompressed = std::equal(rewritten.begin(), rewritten.end(), bytes.begin(), bytes.end());
  return r;
}

// ---- kdig ----------------------------------------------------------------------------

// What kdig printed, read back: the status line, the flags, the sections.
struct KdigReply {
  int exitStatus = -1;
  std::string text;
  std::string opcode, status;
  std::vector<std::string> flags;
  std::vector<std::string> question, answer;  // the lines of each section
  bool hasOpt = false;
  bool retriedTCP = false;
};

inline KdigReply Kdig(uint16_t port, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"kdig",   "@127.0.0.1", "-p",       std::to_string(port),
                                   "+noidn", "+nocrypto",  "+retry=0", "+time=5"};
  argv.insert(argv.end(), args.begin(), args.end());
  KdigReply k;
  RunResult r = RunProgram(argv);
  k.exitStatus = r.status;
  k.text = r.output;
  std::istringstream in(r.output);
  std::string line, section;
  while (std::getline(in, line)) {
    if (line.find("->>HEADER<<-") != std::string::npos) {
      auto get = [&](const std::string& key) {
        auto p = line.find(key);
        if (p == std::string::npos) return std::string();
        p += key.size();
        return line.substr(p, line.find(';', p) - p);
      };
      k.opcode = get("opcode: ");
      k.status = get("status: ");
    } else if (line.starts_with(";; Flags: ")) {
      std::istringstream f(line.substr(10, line.find(';', 10) - 10));
      std::string flag;
      while (f >> flag) k.flags.push_back(flag);
    } else if (line.find("retrying over TCP") != std::string::npos) {
      k.retriedTCP = true;
    } else if (line.starts_with(";; OPT PSEUDOSECTION")) {
      k.hasOpt = true;
    } else if (line.starts_with(";; QUESTION SECTION")) {
      section = "question";
    } else if (line.starts_with(";; ANSWER SECTION")) {
      section = "answer";
    } else if (line.starts_with(";;") || line.empty()) {
      section.clear();
    } else if (section == "question") {
      k.question.push_back(line);
    } else if (section == "answer") {
      k.answer.push_back(line);
    }
  }
  return k;
}

// "Owner.\t3600\tIN\tA\t192.0.2.1" → "Owner. 3600 IN A 192.0.2.1".
inline std::string Squeeze(const std::string& line) {
  std::istringstream in(line);
  std::string word, out;
  while (in >> word) out += (out.empty() ? "" : " ") + word;
  return out;
}

}  // namespace veilgate::dns::frontend_testing
