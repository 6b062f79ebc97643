// A scripted DNS upstream on 127.0.0.3 over UDP and TCP, for the faults a
// real server does not make on demand (late, reordered, mismatched or missing
// replies), with builders for the replies it sends.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dns/wire/wire.h"

namespace veilgate::support {

using Bytes = std::vector<uint8_t>;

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

using FakeScript = std::function<FakeReply(const FakeQuery&, const dns::wire::Message&)>;

// A record of a reply: owner, type, rdata and time to live.
struct FakeRecord {
  std::string owner;
  uint16_t type;
  Bytes rdata;
  uint32_t ttl = 60;
};

Bytes NameWire(const std::string& text);
FakeRecord ARecord(const std::string& owner, std::array<uint8_t, 4> ip, uint32_t ttl = 60);
FakeRecord CNAMERecord(const std::string& owner, const std::string& target);

// A reply to `query` from its header and first question on, with the
// answers given, and the response code; empty when it cannot be written.
Bytes Reply(const dns::wire::Message& query, const std::vector<FakeRecord>& answers, uint8_t rcode = 0,
            bool tc = false);
// A reply to another question (name, type) with the query's ID.
Bytes ReplyForOtherQuestion(const dns::wire::Message& query, const std::string& name, uint16_t type);
Bytes WithID(Bytes message, uint16_t id);

// UDP and TCP on 127.0.0.3:<port>, served by its own thread. The script
// runs on that thread; the counters may be read from the test at any time.
// With `tcpReverseBatch`, TCP replies are held until that many are ready and
// then sent in reverse order.
class FakeUpstream {
 public:
  explicit FakeUpstream(FakeScript script, size_t tcpReverseBatch = 0);
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  std::string Address() const { return "127.0.0.3:" + std::to_string(port_); }
  int UDPQueries() const { return udpQueries_.load(); }
  int TCPQueries() const { return tcpQueries_.load(); }
  int Connections() const { return connections_.load(); }
  std::vector<FakeQuery> Queries() const;

 private:
  struct Loops;
  FakeReply run(FakeQuery q);

  FakeScript script_;
  size_t reverseBatch_;
  boost::asio::io_context io_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::unique_ptr<boost::asio::ip::udp::socket> udp_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<int> udpQueries_{0}, tcpQueries_{0}, connections_{0};
  mutable std::mutex mu_;
  std::vector<FakeQuery> seen_;
};

}  // namespace veilgate::support
