// The UDP upstream and the query handling the plain transports share: the
// EDNS payload written into queries, the response check, the caller's ID
// put back, spoofed or stray datagrams ignored, truncation retried over TCP,
// against a scripted fake upstream and a real knotd.
#include "dns/upstream_udp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "dns/wire/wire.h"
#include "upstream_peers.h"

namespace veilgate::dns {
namespace {

using namespace std::chrono_literals;
using namespace upstream_testing;  // the peers
using ::testing::HasSubstr;

// Works from the inside out: PreparedQuery alone, for the bytes it writes and the replies it
// accepts, then the UDP resolver against scripted fakes, then against knotd. A query comes in with
// the caller's ID, travels with a wire ID and must come back with the caller's, so the tests look
// at both sides: the reply returned and the queries the fake recorded. UDPFixture pairs one fake
// with one resolver that lasts for all its queries; UDPKnot shares one knotd and makes a resolver
// for each query.
Bytes makeQuery(const std::string& name, uint16_t type, uint16_t id, uint16_t ednsPayload = 0,
                bool dnssecOk = false) {
  return MakeQuery(name, type, id, ednsPayload, dnssecOk);
}

// ---- PreparedQuery ----

struct PrepareCase {
  const char* name;
  Bytes query;
  // The size the transport wants announced; 0 leaves the query as the caller made it.
  uint16_t payload;
  std::string error;         // empty: succeeds
  uint16_t wantPayload = 0;  // 0: no OPT record
  bool wantDnssecOk = false;
  // An OPT record without options takes 11 bytes: 1 for the root name, 2 type, 2 payload size, 4
  // for the TTL field and 2 for the data length.
  size_t growth = 0;  // bytes added to the query
};

TEST(PreparedQuery, WritesTheTransportsEdnsPayload) {
  // The last two cases fail at different points: three bytes are too short for a header, while the
  // bare 12-byte header parses but announces no question. The IDs are all 9, which the check of
  // CallerID() below relies on.
  const PrepareCase cases[] = {
      {"rewrites the payload of an OPT record", makeQuery("a.test.", 1, 9, 1232, true), 1300, "", 1300, true,
       0},
      {"adds an OPT record to a query without one", makeQuery("a.test.", 1, 9), 1300, "", 1300, false, 11},
      {"leaves the OPT record when the transport sets no size", makeQuery("a.test.", 1, 9, 1232, true), 0, "",
       1232, true, 0},
      {"leaves a query without OPT alone when the transport sets no size", makeQuery("a.test.", 1, 9), 0, "",
       0, false, 0},
      {"refuses bytes that are not a message", Bytes{1, 2, 3}, 1300, "invalid query: "},
      {"refuses a query without a question", Bytes{0, 9, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1300,
       "invalid query: no question"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PreparedQuery q;
    auto st = q.Prepare(c.query, c.payload);
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().Message(), ::testing::StartsWith(c.error));
      // Nothing was prepared, so there are no bytes to look at.
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(q.CallerID(), 9);
    ASSERT_EQ(q.Bytes().size(), c.query.size() + c.growth);
    // The framed form for TCP starts with the message length, high byte first. The plain query for
    // a.test. has 12 bytes of header, 8 of name and 4 of type and class, 24 in all; with an OPT
    // record added it is 35, so the frame starts with 0, 35.
    auto framed = q.Framed();
    EXPECT_EQ((framed[0] << 8) | framed[1], static_cast<int>(q.Bytes().size()));
    Bytes sent(q.Bytes().begin(), q.Bytes().end());
    auto msg = wire::Message::Parse(sent);
    ASSERT_TRUE(msg) << msg.error().Message();
    auto edns = msg->Edns();
    if (c.wantPayload == 0) {
      EXPECT_FALSE(edns);
      continue;
    }
    ASSERT_TRUE(edns);
    EXPECT_EQ(edns->PayloadSize(), c.wantPayload);
    EXPECT_EQ(edns->DnssecOk(), c.wantDnssecOk);
    // A message may hold only one OPT record, so an existing one has to be rewritten in place and
    // not joined by a second.
    EXPECT_EQ(msg->Head().arcount, 1);
  }
}

TEST(PreparedQuery, WireIDIsSetWithoutTouchingTheRest) {
  PreparedQuery q;
  const Bytes query = makeQuery("a.test.", 1, 0x4242, 1232);
  // Payload 0 leaves the query's bytes alone, so a difference found below can come only from
  // SetWireID().
  ASSERT_TRUE(q.Prepare(query, 0));
  q.SetWireID(0xBEEF);
  EXPECT_EQ(q.WireID(), 0xBEEF);
  EXPECT_EQ(q.CallerID(), 0x4242);
  // The first two bytes are the ID; everything after them must be as the caller wrote it.
  EXPECT_TRUE(std::equal(query.begin() + 2, query.end(), q.Bytes().begin() + 2));
}

TEST(PreparedQuery, MatchesOnlyAResponseToTheSameQuestion) {
  const Bytes query = makeQuery("Www.Up.Test.", wire::kTypeA, 0x1111);
  PreparedQuery q;
  ASSERT_TRUE(q.Prepare(query, 1300));
  // Different from the caller's ID, so the cases can tell which of the two is compared.
  q.SetWireID(0x2222);
  const Bytes asSent(q.Bytes().begin(), q.Bytes().end());
  const auto sentMsg = ParseMessage(asSent);
  // Built from the query as sent, so it carries the wire ID 0x2222 and is the one reply that must
  // match as it stands.
  Bytes reply = Reply(sentMsg, {});
  Bytes notResponse = reply;
  // The top bit of the third byte marks a response; clearing it turns the reply into a query.
  notResponse[2] &= 0x7f;

  struct Case {
    const char* name;
    Bytes response;
    bool ok;
  };
  // Each refused case departs from the good reply in one respect, except the last, a bare header
  // with the right ID and the response bit but no question. DNS names compare without regard to
  // letter case, so the second case has to match.
  const Case cases[] = {
      {"the same question", reply, true},
      {"the name in other letter case", ReplyForOtherQuestion(sentMsg, "WWW.UP.TEST.", wire::kTypeA), true},
      {"another ID", WithID(reply, 0x2223), false},
      {"the caller's ID instead of the wire ID", WithID(reply, 0x1111), false},
      {"not a response", notResponse, false},
      {"another type", ReplyForOtherQuestion(sentMsg, "www.up.test.", wire::kTypeAAAA), false},
      {"another name", ReplyForOtherQuestion(sentMsg, "ww.up.test.", wire::kTypeA), false},
      {"no question", Bytes{0x22, 0x22, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto msg = wire::Message::Parse(c.response);
    // All the cases parse, so a refusal comes from Matches() and not from the parser.
    ASSERT_TRUE(msg);
    EXPECT_EQ(static_cast<bool>(q.Matches(*msg)), c.ok);
  }
}

TEST(RandomQueryID, SpreadsOverTheWholeRange) {
  std::set<uint16_t> seen;
  bool high = false;
  for (int i = 0; i < 1000; ++i) {
    uint16_t id = RandomQueryID();
    seen.insert(id);
    // Catches a generator that fills only 15 bits: 1000 fair draws would practically never all
    // stay below 0x8000.
    high |= id >= 0x8000;
  }
  // About eight repeats are expected among 1000 draws, so 950 leaves a wide margin for chance.
  EXPECT_GT(seen.size(), 950u);  // 1000 draws from 65536 repeat only a few times
  EXPECT_TRUE(high);
}

// ---- against the fake upstream ----

struct UDPFixture {
  // The body can already ask the fake for its address, because members are initialised before it
  // runs.
  explicit UDPFixture(FakeScript script, std::chrono::milliseconds timeout = 2000ms)
      : fake(std::move(script)) {
    UpstreamOptions o;
    o.endpoint = fake.Address();
    o.ednsPayload = 1300;
    o.timeout = timeout;
    resolver = *NewUDPResolver(o);
  }
  // Runs the query to its end before returning, so the coroutine may use the caller's query by
  // reference. Calls on one fixture share io and the resolver, which lets a socket kept from one
  // query serve the next.
  Result<Bytes> Ask(const Bytes& query) {
    Result<Bytes> out = Fail("not run");
    EXPECT_TRUE(RunTask(io, [&]() -> asio::awaitable<void> { out = co_await resolver->Resolve(query); }()));
    return out;
  }
  // Members are destroyed in reverse order, so the resolver goes before the io_context and the
  // fake it talks to.
  FakeUpstream fake;
  asio::io_context io;
  std::shared_ptr<Resolver> resolver;
};

TEST(UDPUpstream, PutsTheCallersIDBackAndUsesFreshIDsOnAPooledSocket) {
  UDPFixture f([](const FakeQuery&, const wire::Message& q) { return AnswerA(q); });
  for (int i = 0; i < 3; ++i) {
    // The caller's ID is the same each time, so differing IDs at the fake can come only from the
    // resolver.
    auto r = f.Ask(makeQuery("a.test.", wire::kTypeA, 0x4242));
    ASSERT_TRUE(r) << r.error().Message();
    auto msg = ParseMessage(*r);
    EXPECT_EQ(msg.Head().id, 0x4242);
    EXPECT_EQ(msg.Answers().size(), 1u);
  }
  std::set<uint16_t> wireIDs, ports;
  for (const auto& q : f.fake.Queries()) {
    wireIDs.insert(static_cast<uint16_t>((q.raw[0] << 8) | q.raw[1]));
    ports.insert(q.sourcePort);
  }
  // Not 3, because two random IDs may be equal by chance; all three being equal is next to
  // impossible.
  EXPECT_GE(wireIDs.size(), 2u);
  // Queries share the pool's socket until it rotates.
  EXPECT_EQ(ports.size(), 1u);
}

TEST(UDPUpstream, WritesPayload1300KeepingTheDOBit) {
  UDPFixture f([](const FakeQuery&, const wire::Message& q) { return AnswerA(q); });
  ASSERT_TRUE(f.Ask(makeQuery("a.test.", wire::kTypeA, 1, 1232, true)));
  // What arrived at the server, not what the caller passed in: 1232 must have become 1300.
  auto seen = f.fake.Queries();
  ASSERT_EQ(seen.size(), 1u);
  auto edns = ParseMessage(seen[0].raw).Edns();
  ASSERT_TRUE(edns);
  EXPECT_EQ(edns->PayloadSize(), 1300);
  EXPECT_TRUE(edns->DnssecOk());
}

// Datagrams that do not answer the query are skipped and the right one that
// follows is taken.
TEST(UDPUpstream, IgnoresDatagramsThatDoNotAnswerTheQuery) {
  using Spoof = std::function<Bytes(const wire::Message&)>;
  // Each function gets the query as the fake received it, with the wire ID, and builds the
  // datagram to be sent ahead of the right answer.
  const std::pair<const char*, Spoof> cases[] = {
      {"another ID", [](const wire::Message& q) { return WithID(Reply(q, {}), q.Head().id ^ 0x5a5a); }},
      {"another name",
       [](const wire::Message& q) { return ReplyForOtherQuestion(q, "evil.test.", wire::kTypeA); }},
      {"another type",
       [](const wire::Message& q) {
         return ReplyForOtherQuestion(q, q.FirstQuestion()->name.ToText(), wire::kTypeTXT);
       }},
      {"not a response",
       [](const wire::Message& q) {
         Bytes b = Reply(q, {});
         b[2] &= 0x7f;
         return b;
       }},
      {"not a DNS message",
       [](const wire::Message& q) {
         // It begins like the right ID but is too short for a header, so a datagram that does not
         // parse must be skipped, not reported.
         return Bytes{static_cast<uint8_t>(q.Head().id >> 8), 1, 2};
       }},
  };
  for (const auto& [name, spoof] : cases) {
    SCOPED_TRACE(name);
    // The script refers to spoof, which outlives the fixture because f is destroyed at the end of
    // each round.
    UDPFixture f([&spoof](const FakeQuery&, const wire::Message& q) {
      FakeReply r = AnswerA(q);
      // Put in front, so that the resolver meets it before the genuine answer.
      r.messages.insert(r.messages.begin(), spoof(q));
      return r;
    });
    auto r = f.Ask(makeQuery("a.test.", wire::kTypeA, 77));
    ASSERT_TRUE(r) << r.error().Message();
    auto msg = ParseMessage(*r);
    EXPECT_EQ(msg.Head().id, 77);
    ASSERT_EQ(msg.Answers().size(), 1u);
    EXPECT_EQ(msg.FirstQuestion()->name.ToText(), "a.test.");
  }
}

TEST(UDPUpstream, TimesOutWhenNothingMatches) {
  const std::pair<const char*, FakeScript> cases[] = {
      {"no answer at all", [](const FakeQuery&, const wire::Message&) { return FakeReply{}; }},
      {"only a wrong ID",
       [](const FakeQuery&, const wire::Message& q) {
         // Flipping the lowest bit always gives another ID, for example 76 for 77.
         return FakeReply{{WithID(Reply(q, {}), q.Head().id ^ 1)}};
       }},
  };
  for (const auto& [name, script] : cases) {
    SCOPED_TRACE(name);
    UDPFixture f(script, 300ms);
    auto r = f.Ask(makeQuery("a.test.", wire::kTypeA, 1));
    ASSERT_FALSE(r);
    // A datagram that does not match leaves no trace in the error: both cases end in the same
    // timeout.
    EXPECT_EQ(r.error().Message(), "udp://" + f.fake.Address() + ": i/o timeout");
    EXPECT_EQ(r.error().Kind(), ErrorKind::Timeout);
  }
}

TEST(UDPUpstream, AsksATruncatedAnswerAgainOverTCP) {
  UDPFixture f([](const FakeQuery& fq, const wire::Message& q) {
    // The UDP reply is empty and has the truncation bit set, so the one record checked below can
    // only have come over TCP.
    if (!fq.tcp) return FakeReply{{Reply(q, {}, 0, /*tc=*/true)}};
    return AnswerA(q);
  });
  auto r = f.Ask(makeQuery("a.test.", wire::kTypeA, 0x0abc));
  ASSERT_TRUE(r) << r.error().Message();
  auto msg = ParseMessage(*r);
  EXPECT_EQ(msg.Head().id, 0x0abc);
  EXPECT_FALSE(msg.Head().tc);
  EXPECT_EQ(msg.Answers().size(), 1u);
  // Exactly one query on each transport: the truncated reply is neither asked for again over UDP
  // nor fetched twice.
  EXPECT_EQ(f.fake.UDPQueries(), 1);
  EXPECT_EQ(f.fake.TCPQueries(), 1);
}

TEST(UDPUpstream, RefusedPortFailsAtOnce) {
  UpstreamOptions o;
  o.endpoint = "127.0.0.3:" + std::to_string(FreePort("127.0.0.3"));
  // Far longer than a refusal takes. On a connected UDP socket the ICMP error shows up at the next
  // read, which is why the message says "read" and not "connect".
  o.timeout = 5s;
  auto resolver = *NewUDPResolver(o);
  asio::io_context io;
  Result<Bytes> r = Fail("not run");
  ASSERT_TRUE(RunTask(
      io, [&]() -> asio::awaitable<void> { r = co_await resolver->Resolve(makeQuery("a.test.", 1, 1)); }()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "udp://" + o.endpoint + ": read: connection refused");
}

TEST(UDPUpstream, RefusesBadEndpoints) {
  // Three separate checks made before any socket is used: no port at all, a port that is not a
  // number, and a port without a host.
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1", "udp upstream 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:x", "udp upstream 127.0.0.1:x: invalid port"},
      {":53", "udp upstream :53: missing host"},
  };
  for (const auto& [endpoint, error] : cases) {
    UpstreamOptions o;
    o.endpoint = endpoint;
    auto r = NewUDPResolver(o);
    ASSERT_FALSE(r) << endpoint;
    EXPECT_EQ(r.error().Message(), error);
  }
}

// ---- against knotd ----

class UDPKnot : public ::testing::Test {
 protected:
  // One knotd serves all tests of the suite, which only read its zone.
  static void SetUpTestSuite() { knot_ = std::make_unique<Knot>(); }
  static void TearDownTestSuite() { knot_.reset(); }
  void SetUp() override { ASSERT_TRUE(knot_->Ready()) << "knotd did not start: " << knot_->Log(); }

  // Makes a new resolver for each call, so no pooled socket or earlier ID carries over between
  // queries, and leaves the timeout at its default.
  Result<Bytes> ask(const Bytes& query) {
    UpstreamOptions o;
    o.endpoint = knot_->Address();
    o.ednsPayload = 1300;
    auto resolver = *NewUDPResolver(o);
    asio::io_context io;
    Result<Bytes> out = Fail("not run");
    EXPECT_TRUE(RunTask(io, [&]() -> asio::awaitable<void> { out = co_await resolver->Resolve(query); }()));
    return out;
  }
  static inline std::unique_ptr<Knot> knot_;
};

TEST_F(UDPKnot, AnswersInAnyLetterCase) {
  auto r = ask(makeQuery("WwW.Up.TeSt.", wire::kTypeA, 5, 1232, true));
  ASSERT_TRUE(r) << r.error().Message();
  auto msg = ParseMessage(*r);
  EXPECT_EQ(msg.Head().id, 5);
  // Stops the test on an empty answer section, whose begin() the next line could not dereference.
  ASSERT_EQ(msg.Answers().size(), 1u);
  EXPECT_EQ((*msg.Answers().begin()).Type(), wire::kTypeA);
}

TEST_F(UDPKnot, TruncatedAnswerComesWholeOverTCP) {
  auto r = ask(makeQuery("big.up.test.", wire::kTypeTXT, 6, 1232));
  ASSERT_TRUE(r) << r.error().Message();
  auto msg = ParseMessage(*r);
  EXPECT_FALSE(msg.Head().tc);
  EXPECT_EQ(msg.Answers().size(), 40u);
  // More than the 1300 bytes announced over UDP, so a message of this size could not have come in
  // one datagram.
  EXPECT_GT(r->size(), 1300u);
}

}  // namespace
}  // namespace veilgate::dns
