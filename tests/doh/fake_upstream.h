// A DNS upstream for handler tests (UDP and TCP on one port of 127.0.0.3),
// each answer chosen by the first label of the question:
//   "tc"       UDP: truncated and empty; TCP: one A record 192.0.2.99
//   "servfail" SERVFAIL          "nx" NXDOMAIN, no records
//   "silent"   no answer at all  "other"    UDP: an answer to another question
//   anything else: A 192.0.2.1 TTL 300, A 192.0.2.2 TTL 60
// Counts the queries it saw per transport and keeps the last one.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "dns/wire/wire.h"
#include "support/fake_upstream.h"

namespace veilgate::doh::testing {

class FakeUpstream : public support::FakeUpstream {
 public:
  FakeUpstream() : support::FakeUpstream(answer) {}

  std::vector<uint8_t> LastQuery() const {
    auto queries = Queries();
    return queries.empty() ? std::vector<uint8_t>{} : queries.back().raw;
  }

  // Distinct source ports the UDP queries came from.
  size_t UDPSourcePorts() const {
    std::set<uint16_t> ports;
    for (const auto& q : Queries())
      if (!q.tcp) ports.insert(q.sourcePort);
    return ports.size();
  }

 private:
  static support::FakeReply answer(const support::FakeQuery& query, const dns::wire::Message& msg) {
    namespace wire = dns::wire;
    if (!msg.FirstQuestion()) return {};
    const std::string name = msg.FirstQuestion()->name.ToText();
    const std::string first = name.substr(0, name.find('.'));
    if (first == "silent") return {{}, query.tcp};
    if (first == "other" && !query.tcp)
      return {{support::ReplyForOtherQuestion(msg, "x.example", wire::kTypeA)}};
    const support::FakeRecord one = support::ARecord(name, {192, 0, 2, 1}, 300),
                              two = support::ARecord(name, {192, 0, 2, 2}, 60);
    support::Bytes reply;
    if (first == "servfail")
      reply = support::Reply(msg, {}, wire::kRcodeServFail);
    else if (first == "nx")
      reply = support::Reply(msg, {}, wire::kRcodeNXDomain);
    else if (first == "tc" && query.tcp)
      reply = support::Reply(msg, {support::ARecord(name, {192, 0, 2, 99}, 30)});
    else if (first == "tc")
      reply = support::Reply(msg, {}, 0, true);
    else
      reply = support::Reply(msg, {one, two});
    return {{reply}, query.tcp};
  }
};

}  // namespace veilgate::doh::testing
