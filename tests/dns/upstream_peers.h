// Real peers for the upstream resolver tests and benchmark, all on loopback:
// knotd serving a small zone over UDP and TCP, dnsdist in front of it for
// DNS over TLS (knotd 3.2 serves no DoT) with a certificate made by openssl
// for the test, danted as a SOCKS5 proxy, and the scripted fake upstream for
// the faults a real server does not make on demand.
#pragma once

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
#include <string>
#include <vector>

#include "asio/use_nothrow.h"
#include "support/fake_upstream.h"
#include "support/peers.h"
#include "support/ports.h"
#include "support/run_task.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace veilgate::dns::upstream_testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using Bytes = std::vector<uint8_t>;

using support::ARecord;
using support::CanConnect;
using support::CNAMERecord;
using support::Danted;
using support::FakeQuery;
using support::FakeRecord;
using support::FakeReply;
using support::FakeScript;
using support::FakeUpstream;
using support::FreePort;
using support::NameWire;
using support::Reply;
using support::ReplyForOtherQuestion;
using support::RunTask;
using support::TempDir;
using support::WithID;

template <class F>
bool WaitFor(F&& ready, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  return support::WaitUntil(std::forward<F>(ready), limit, std::chrono::milliseconds(25));
}

// A query for name and type with the given ID and EDNS payload size (0: no
// OPT record); empty when it cannot be built.
inline Bytes MakeQuery(const std::string& name, uint16_t type, uint16_t id, uint16_t ednsPayload,
                       bool dnssecOk) {
  Bytes out(512);
  auto n = dns::wire::BuildQuery(
      out, {.id = id, .name = name, .type = type, .ednsPayload = ednsPayload, .dnssecOk = dnssecOk});
  out.resize(n ? *n : 0);
  return out;
}

// A message the test built or received whole; a parse failure ends the test.
inline dns::wire::Message ParseMessage(const Bytes& b) { return *dns::wire::Message::Parse(b); }

// An EDNS query with the DO bit, as stub resolvers send them.
inline Bytes EdnsQuery(const std::string& name, uint16_t type, uint16_t id) {
  return MakeQuery(name, type, id, 1232, true);
}

// The fake upstream's plain answer: one A record, 192.0.2.1, for the name asked.
inline FakeReply AnswerA(const dns::wire::Message& q) {
  return {{Reply(q, {ARecord(q.FirstQuestion()->name.ToText(), {192, 0, 2, 1})})}};
}

using support::DnsdistTLS;
using support::TestZone;

// knotd serving TestZone() on 127.0.0.2:<port>, UDP and TCP.
class Knot : public support::Knot {
 public:
  Knot() : support::Knot("up.test.", TestZone(), "127.0.0.2") {}
};

}  // namespace veilgate::dns::upstream_testing
