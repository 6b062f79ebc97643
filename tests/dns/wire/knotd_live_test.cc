// Queries written by our writer, answered by a real knotd on 127.0.0.2
// serving testdata/shop.example.zone, read back by our reader.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "dns/wire/message.h"
#include "dns/wire/text.h"
#include "dns/wire/writer.h"
#include "support/peers.h"
#include "wire_builder.h"

namespace veilgate::dns::wire {
namespace {

using namespace testing;  // the wire helpers
namespace fs = std::filesystem;

// Shared by the server start-up and by the address the queries are sent to, so the two cannot
// drift apart.
const char* kServerAddress = "127.0.0.2";

sockaddr_in serverAddr(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, kServerAddress, &a.sin_addr);
  return a;
}

// One UDP exchange; nothing when no answer came within `wait`.
std::optional<Bytes> exchange(uint16_t port, std::span<const uint8_t> query, std::chrono::milliseconds wait) {
  // Each exchange opens its own socket, so a late answer to an earlier query cannot be taken for
  // the answer to this one.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{0, static_cast<suseconds_t>(wait.count() * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a = serverAddr(port);
  sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Above the largest payload size the queries announce, 1300, so an answer that keeps to it is
  // not cut.
  std::array<uint8_t, 4096> buf;
  ssize_t n = recv(fd, buf.data(), buf.size(), 0);
  close(fd);
  // An error gives -1 and an empty datagram 0; neither is an answer. The socket is already closed,
  // so this return leaks nothing.
  if (n <= 0) return std::nullopt;
  return Bytes(buf.begin(), buf.begin() + n);
}

// One server serves the whole suite: it is started before the first test and destroyed after the
// last. The tests share it through static members and only read from it.
class KnotdLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves knot_ null when the server binary is missing, which SetUp turns into a skip.
    if (access("/usr/sbin/knotd", X_OK) != 0) return;
    // The zone path is relative to VG_SOURCE_DIR, or to the working directory when that variable
    // is unset.
    const fs::path zone = fs::path(std::getenv("VG_SOURCE_DIR") ? std::getenv("VG_SOURCE_DIR") : ".") /
                          "tests/dns/wire/testdata/shop.example.zone";
    std::ifstream in(zone);
    std::stringstream text;
    text << in.rdbuf();
    knot_ = std::make_unique<support::Knot>("shop.example.", text.str(), kServerAddress);
    port_ = knot_->Port();
  }

  // Destroys the server object here, at a known point, instead of leaving it to static destruction
  // at program exit.
  static void TearDownTestSuite() { knot_.reset(); }

  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so the null pointer is not dereferenced below, and the test
    // body does not run. A server that is present but not ready is a failure, with its log
    // attached.
    if (!knot_) GTEST_SKIP() << "knotd is not installed (package knot)";
    ASSERT_TRUE(knot_->Ready()) << "knotd did not answer on " << kServerAddress << ":" << port_ << ": "
                                << knot_->Log();
  }

  static inline std::unique_ptr<support::Knot> knot_;
  static inline uint16_t port_ = 0;
};

struct LiveCase {
  const char* title;
  QueryParams query;
  uint8_t rcode;
  std::vector<std::string> answers;
};

TEST_F(KnotdLive, AnswersOurQueries) {
  // The names are given with and without the final dot and in mixed case, with and without EDNS,
  // so that BuildQuery has to cope with each form. The expected answers have the final dot.
  const LiveCase cases[] = {
      {"CNAME chain, case kept",
       {.id = 0x1111, .name = "WwW.ShOp.Example.", .type = kTypeA, .ednsPayload = 1232},
       kRcodeNoError,
       {"WwW.ShOp.Example. 300 IN CNAME web.ShOp.Example.", "web.ShOp.Example. 300 IN A 192.0.2.10",
        "web.ShOp.Example. 300 IN A 192.0.2.11"}},
      {"AAAA with a client subnet",
       {.id = 0x2222,
        .name = "web.shop.example",
        .type = kTypeAAAA,
        .ednsPayload = 1300,
        .subnet = *ClientSubnet::FromAddress(Bytes{198, 51, 100, 7}, 24)},
       kRcodeNoError,
       {"web.shop.example. 300 IN AAAA 2001:db8::10"}},
      {"MX",
       {.id = 0x3333, .name = "shop.example.", .type = kTypeMX},
       kRcodeNoError,
       {"shop.example. 300 IN MX 10 mail.shop.example."}},
      {"no such name", {.id = 0x4444, .name = "nothere.shop.example.", .type = kTypeA}, kRcodeNXDomain, {}},
  };
  for (const LiveCase& c : cases) {
    SCOPED_TRACE(c.title);
    std::array<uint8_t, 512> q;
    auto n = BuildQuery(q, c.query);
    ASSERT_TRUE(n) << n.error().Message();
    // BuildQuery returns the length it wrote, and just that part of the buffer is sent.
    auto reply = exchange(port_, std::span(q.data(), *n), std::chrono::milliseconds(2000));
    ASSERT_TRUE(reply) << "no answer";
    auto m = Message::Parse(span(*reply));
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->Head().id, c.query.id);
    EXPECT_TRUE(m->Head().qr);
    EXPECT_EQ(m->Head().rcode, c.rcode);
    // The query name goes through NameBuffer to gain its final dot, so "web.shop.example" can be
    // compared with the echoed question. The case is compared too.
    EXPECT_EQ(m->FirstQuestion()->name.ToText(), NameBuffer::FromText(c.query.name)->ToText());
    // A payload size of 0 means the query had no OPT record, and then the reply must have none
    // either.
    EXPECT_EQ(m->Edns().has_value(), c.query.ednsPayload != 0);
    std::vector<std::string> answers;
    // Answers alone are compared, so the NXDOMAIN case expects an empty list whatever its
    // authority section holds.
    for (const RecordView& r : m->Answers()) answers.push_back(*RecordToText(r));
    EXPECT_EQ(answers, c.answers);
  }
}

}  // namespace
}  // namespace veilgate::dns::wire
