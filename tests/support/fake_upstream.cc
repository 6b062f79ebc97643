#include "fake_upstream.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "asio/use_nothrow.h"

namespace veilgate::support {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
namespace wire = dns::wire;

Bytes NameWire(const std::string& text) {
  auto name = wire::NameBuffer::FromText(text);
  return name ? Bytes(name->Wire().begin(), name->Wire().end()) : Bytes{};
}

FakeRecord ARecord(const std::string& owner, std::array<uint8_t, 4> ip, uint32_t ttl) {
  return {owner, wire::kTypeA, Bytes(ip.begin(), ip.end()), ttl};
}

FakeRecord CNAMERecord(const std::string& owner, const std::string& target) {
  return {owner, wire::kTypeCNAME, NameWire(target)};
}

// The buffer is as large as a two-byte TCP length can express. An owner name that doesn't parse or
// a record that can't be added yields an empty result, not a partial reply.
Bytes Reply(const wire::Message& query, const std::vector<FakeRecord>& answers, uint8_t rcode, bool tc) {
  Bytes out(65535);
  auto w = wire::StartReply(out, query);
  if (!w) return {};
  w->Head().rcode = rcode;
  w->Head().tc = tc;
  w->Head().ra = true;
  for (const auto& rr : answers) {
    auto owner = wire::NameBuffer::FromText(rr.owner);
    if (!owner) return {};
    if (!w->AddRecord(wire::Section::Answer, owner->View(), rr.type, wire::kClassIN, rr.ttl, rr.rdata))
      return {};
  }
  auto bytes = w->Finish();
  return Bytes(bytes.begin(), bytes.end());
}

// Keeps the query's id but asks a different question, so a client that compares ids alone would
// take it for its answer.
Bytes ReplyForOtherQuestion(const wire::Message& query, const std::string& name, uint16_t type) {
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

// The message must hold at least two bytes. The id goes in network order: 0x1234 is stored as
// 0x12, 0x34.
Bytes WithID(Bytes message, uint16_t id) {
  message[0] = static_cast<uint8_t>(id >> 8);
  message[1] = static_cast<uint8_t>(id);
  return message;
}

// The coroutines serving the fake, kept out of its header.
struct FakeUpstream::Loops {
  static asio::awaitable<void> udpLoop(FakeUpstream& f) {
    Bytes buf(65535);
    udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await f.udp_->async_receive_from(asio::buffer(buf), from, use_nothrow);
      if (ec) co_return;
      ++f.udpQueries_;
      // The query gets its own copy of the n bytes received, because buf is overwritten by the
      // next datagram. Connection and index are both 0 for UDP.
      FakeReply reply = f.run(FakeQuery{false, 0, 0, from.port(), Bytes(buf.begin(), buf.begin() + n)});
      for (const Bytes& m : reply.messages)
        co_await f.udp_->async_send_to(asio::buffer(m), from, use_nothrow);
    }
  }

  static asio::awaitable<void> acceptLoop(FakeUpstream& f) {
    for (;;) {
      auto [ec, s] = co_await f.acceptor_->async_accept(use_nothrow);
      if (ec) co_return;
      // Connections are numbered from 1, so 0 remains the mark of a UDP query. Each session is
      // spawned separately, which lets several connections be served while accepting goes on.
      asio::co_spawn(f.io_, session(f, std::move(s), ++f.connections_), asio::detached);
    }
  }

  static asio::awaitable<void> session(FakeUpstream& f, tcp::socket s, int connection) {
    std::vector<Bytes> held;  // replies kept back to send in reverse order
    for (int index = 0;; ++index) {
      std::array<uint8_t, 2> len;
      auto [ec, n] = co_await asio::async_read(s, asio::buffer(len), use_nothrow);
      if (ec) co_return;
      // The length prefix is big-endian: bytes 0x01 and 0x2C give 256 + 44 = 300.
      Bytes body((len[0] << 8) | len[1]);
      auto [ec2, m] = co_await asio::async_read(s, asio::buffer(body), use_nothrow);
      if (ec2) co_return;
      ++f.tcpQueries_;
      FakeReply reply =
          f.run(FakeQuery{true, connection, index, s.remote_endpoint().port(), std::move(body)});
      for (Bytes& msg : reply.messages) {
        Bytes framed(2 + msg.size());
        framed[0] = static_cast<uint8_t>(msg.size() >> 8);
        framed[1] = static_cast<uint8_t>(msg.size());
        std::copy(msg.begin(), msg.end(), framed.begin() + 2);
        held.push_back(std::move(framed));
      }
      // With a batch size of 0, replies go out at once in script order. With 3, replies A, B and C
      // wait until C is queued and leave as C, B, A. The count is of messages, not queries, and a
      // reply that closes the connection flushes a smaller batch first.
      if (f.reverseBatch_ == 0) {
        for (const Bytes& framed : held) co_await asio::async_write(s, asio::buffer(framed), use_nothrow);
        held.clear();
      } else if (held.size() >= f.reverseBatch_ || reply.close) {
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
};

FakeUpstream::FakeUpstream(FakeScript script, size_t tcpReverseBatch)
    : script_(std::move(script)), reverseBatch_(tcpReverseBatch) {
  const auto addr = asio::ip::make_address("127.0.0.3");
  acceptor_ = std::make_unique<tcp::acceptor>(io_, tcp::endpoint(addr, 0));
  port_ = acceptor_->local_endpoint().port();
  // The system picks the TCP port first and UDP then binds the same number, so one address and
  // port reach both.
  udp_ = std::make_unique<udp::socket>(io_, udp::endpoint(addr, port_));
  asio::co_spawn(io_, Loops::acceptLoop(*this), asio::detached);
  asio::co_spawn(io_, Loops::udpLoop(*this), asio::detached);
  // The thread starts after both loops are queued; otherwise run() could find no work and return
  // immediately.
  thread_ = std::thread([this] { io_.run(); });
}

FakeUpstream::~FakeUpstream() {
  // The pending accept and receive would keep run() going forever, so it has to be stopped before
  // the join.
  io_.stop();
  thread_.join();
}

std::vector<FakeQuery> FakeUpstream::Queries() const {
  std::lock_guard lock(mu_);
  return seen_;
}

// The script is called before the lock is taken, so it may call Queries() without deadlock, though
// the current query isn't listed yet. A query that doesn't parse skips the script and gets no
// answer, but is still recorded.
FakeReply FakeUpstream::run(FakeQuery q) {
  auto msg = wire::Message::Parse(q.raw);
  FakeReply reply;
  if (msg) reply = script_(q, *msg);
  std::lock_guard lock(mu_);
  seen_.push_back(std::move(q));
  return reply;
}

}  // namespace veilgate::support
