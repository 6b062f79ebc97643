// The pool of upstream UDP sockets against a scripted fake upstream: many
// queries share a socket under distinct IDs, sockets rotate after a count,
// an age and a mismatched datagram, a silent upstream times out, and the
// in-flight cap fails a query at once. Start's queries end in a callback:
// answered, refused, timed out under the loop's one deadline timer, or
// cancelled when the loop goes away.
#include "dns/pool/udp_pool.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "dns/wire/wire.h"
#include "net/budget.h"
#include "upstream_peers.h"

namespace veilgate::dns {
namespace {

using namespace std::chrono_literals;
using namespace upstream_testing;

// Trims the 512-byte buffer to the length written. A name BuildQuery refuses gives an empty vector
// rather than an error, so the failure shows only where the bytes are used.
Bytes makeQuery(const std::string& name, uint16_t id) {
  Bytes out(512);
  auto n = wire::BuildQuery(out, {.id = id, .name = name, .type = wire::kTypeA});
  out.resize(n ? *n : 0);
  return out;
}

const net::IP kFakeIP = *net::IP::Parse("127.0.0.3");

uint16_t portOf(const FakeUpstream& fake) {
  const std::string a = fake.Address();
  return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
}

// Runs `count` queries ("q<i>.test.", caller ID 1000+i) at once; the
// io_context must run dry by itself (an idle pool holds no pending work).
std::vector<Result<Bytes>> askAll(UDPPool& pool, uint16_t port, int count, std::chrono::milliseconds timeout,
                                  bool sequential = false) {
  // Local on purpose: the loop is destroyed when askAll returns, so callers read the pool's
  // counters after its sockets have lost their loop.
  asio::io_context io;
  // Each slot starts as an error, so a query that never finished reads "not run". Results go in by
  // index, so their order is that of the queries, not of the answers.
  std::vector<Result<Bytes>> out(count, Fail("not run"));
  // The coroutine reaches its captures through this lambda object, so the lambda must outlive the
  // run below. The index is a parameter and is copied into the coroutine's frame.
  auto one = [&](int i) -> asio::awaitable<void> {
    const Bytes q = makeQuery("q" + std::to_string(i) + ".test.", static_cast<uint16_t>(1000 + i));
    out[i] = co_await pool.Exchange(kFakeIP, port, q, timeout);
  };
  if (sequential) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // Awaiting each query before the next starts makes the pool choose a socket with the
          // previous query already settled, which the rotation tests depend on.
          for (int i = 0; i < count; ++i) co_await one(i);
        },
        asio::detached);
  } else {
    // Called from outside the loop, co_spawn only queues the coroutines; they all start once
    // run_for is entered, so their waits overlap.
    for (int i = 0; i < count; ++i) asio::co_spawn(io, one(i), asio::detached);
  }
  // Returns early when no work is left. The 20 s only bound a hang, and stopped() is then false,
  // since the loop ran out of time and not out of work.
  io.run_for(20s);
  EXPECT_TRUE(io.stopped()) << "work left on the loop";
  return out;
}

TEST(UDPPool, ManyQueriesShareASocketUnderDistinctIDs) {
  FakeUpstream fake([](const FakeQuery&, const wire::Message& q) { return AnswerA(q); });
  // The limit of 1000 lies well above the 200 queries, so the count cannot retire the socket and a
  // single source port is expected.
  UDPPool pool({.rotateQueries = 1000});
  auto results = askAll(pool, portOf(fake), 200, 5s);
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().Message();
    auto msg = *wire::Message::Parse(*results[i]);
    // The caller's ID must come back whatever ID went on the wire: query 7 has to return 1007
    // together with the name q7.test., so a swapped pair of answers would show.
    EXPECT_EQ(msg.Head().id, 1000 + i);
    EXPECT_EQ(msg.FirstQuestion()->name.ToText(), "q" + std::to_string(i) + ".test.");
    EXPECT_EQ(msg.Answers().size(), 1u);
  }
  std::set<uint16_t> ports, ids;
  for (const FakeQuery& q : fake.Queries()) {
    ports.insert(q.sourcePort);
    // A DNS message starts with its ID, high byte first: 0x12 0x34 is 0x1234.
    ids.insert(static_cast<uint16_t>(q.raw[0] << 8 | q.raw[1]));
  }
  EXPECT_EQ(ports.size(), 1u);
  EXPECT_EQ(ids.size(), 200u);
  EXPECT_EQ(pool.Stats().opened, 1u);
  EXPECT_EQ(pool.Stats().mismatched, 0u);
}

TEST(UDPPool, SocketsRotate) {
  struct Case {
    const char* name;
    UDPPoolOptions options;
    int queries;
    size_t wantPorts;
  };
  // With a limit of 3, nine queries use three sockets. An age of zero makes a socket due by the
  // next query, so four queries use four. The defaults keep five queries on one.
  const Case cases[] = {
      {"after a count", {.rotateQueries = 3}, 9, 3},
      {"after an age", {.rotateAge = 0s}, 4, 4},
      {"not while nothing is due", {}, 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream fake([](const FakeQuery&, const wire::Message& q) { return AnswerA(q); });
    UDPPool pool(c.options);
    auto results = askAll(pool, portOf(fake), c.queries, 5s, /*sequential=*/true);
    for (const auto& r : results) ASSERT_TRUE(r) << r.error().Message();
    std::set<uint16_t> ports;
    for (const FakeQuery& q : fake.Queries()) ports.insert(q.sourcePort);
    EXPECT_EQ(ports.size(), c.wantPorts);
    EXPECT_EQ(pool.Stats().opened, c.wantPorts);
    // The last socket has no successor to retire it: nine queries at three each open 3 sockets and
    // retire 2.
    EXPECT_EQ(pool.Stats().retired, c.wantPorts - 1);
    // The loop is gone: it closed the pool's sockets on its way out.
    EXPECT_EQ(pool.Stats().open, 0u);
  }
}

TEST(UDPPool, MismatchedReplyRetiresTheSocketAndTheQueryWaitsOn) {
  using Spoof = std::function<Bytes(const wire::Message&)>;
  // Each spoof fails a different check. XOR with a nonzero constant can never give the same ID
  // back: 0x1234 becomes 0x486e.
  const std::pair<const char*, Spoof> cases[] = {
      {"another ID", [](const wire::Message& q) { return WithID(Reply(q, {}), q.Head().id ^ 0x5a5a); }},
      {"another name",
       [](const wire::Message& q) { return ReplyForOtherQuestion(q, "evil.test.", wire::kTypeA); }},
      {"not a response",
       [](const wire::Message& q) {
         Bytes b = Reply(q, {});
         // Clears the top bit of the third header byte, the one that marks a response; 0x81
         // becomes 0x01 and the message reads as a query.
         b[2] &= 0x7f;
         return b;
       }},
      {"too short",
       [](const wire::Message& q) {
         // Two bytes cannot hold the 12-byte DNS header, so there is no complete ID or question to
         // compare.
         return Bytes{static_cast<uint8_t>(q.Head().id >> 8), 1};
       }},
  };
  for (const auto& [name, spoof] : cases) {
    SCOPED_TRACE(name);
    FakeUpstream fake([&spoof](const FakeQuery&, const wire::Message& q) {
      FakeReply r = AnswerA(q);
      // The spoof is put ahead of the real answer. The query passes only if it discards the first
      // datagram and goes on waiting on the same socket for the second.
      r.messages.insert(r.messages.begin(), spoof(q));
      return r;
    });
    UDPPool pool;
    auto results = askAll(pool, portOf(fake), 2, 5s, /*sequential=*/true);
    for (const auto& r : results) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(wire::Message::Parse(*r)->Answers().size(), 1u);
    }
    auto queries = fake.Queries();
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_NE(queries[0].sourcePort, queries[1].sourcePort);
    // One spoof for each of the two queries. Unlike rotation by count, the last socket is retired
    // too, because its own mismatch condemns it and no later query is needed.
    EXPECT_EQ(pool.Stats().mismatched, 2u);
    EXPECT_EQ(pool.Stats().retired, 2u);
    EXPECT_EQ(pool.Stats().open, 0u);
  }
}

TEST(UDPPool, SilentUpstreamTimesOutAndFreesTheSlot) {
  FakeUpstream fake([](const FakeQuery&, const wire::Message&) { return FakeReply{}; });
  UDPPool pool;
  // The gate is shared beyond this pool, so the test compares with the level it found and not with
  // zero.
  const size_t before = net::UpstreamQueryGate().Used();
  auto results = askAll(pool, portOf(fake), 3, 200ms);
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "i/o timeout");
    EXPECT_EQ(r.error().Kind(), ErrorKind::Timeout);
  }
  EXPECT_EQ(net::UpstreamQueryGate().Used(), before);
  // Silence alone is no reason to change sockets: a timed-out query gives back its slot and the
  // socket stays in service.
  EXPECT_EQ(pool.Stats().retired, 0u);
}

TEST(UDPPool, PastTheInFlightCapAQueryFailsAtOnce) {
  FakeUpstream fake([](const FakeQuery&, const wire::Message&) { return FakeReply{}; });
  UDPPool pool;
  net::DescriptorGate& gate = net::UpstreamQueryGate();
  const size_t cap = net::Budget().upstreamQueries;
  // Counts from the current use, which leaves room for exactly two more queries; the third of the
  // three started together must be turned away.
  gate.SetCap(gate.Used() + 2);
  const auto start = std::chrono::steady_clock::now();
  auto results = askAll(pool, portOf(fake), 3, 300ms);
  // Restored before the first ASSERT, which would leave the test early and pass the lowered cap on
  // to later tests.
  gate.SetCap(cap);
  int failedAtOnce = 0;
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    if (r.error().Message() == "too many upstream queries in flight") ++failedAtOnce;
  }
  // The other two end by their 300 ms timeout. The refused query must not reach the wire, hence
  // two datagrams at the fake.
  EXPECT_EQ(failedAtOnce, 1);
  EXPECT_EQ(fake.UDPQueries(), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(UDPPool, RefusedPortFailsTheWaitingQueries) {
  UDPPool pool;
  const uint16_t port = FreePort("127.0.0.3");
  auto results = askAll(pool, port, 2, 5s);
  // The refusal reaches the second query's send or its wait.
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message() == "read: connection refused" ||
                r.error().Message() == "write: connection refused")
        << r.error().Message();
  }
  EXPECT_EQ(pool.Stats().open, 0u);
}

TEST(UDPPool, APoolOutlivingItsLoopClosesNothingTwice) {
  FakeUpstream fake([](const FakeQuery&, const wire::Message&) { return FakeReply{}; });
  // Declared outside the block so that it outlives the loop. The loop's end has to bring the open
  // count to zero before the pool's own destructor runs.
  UDPPool pool;
  {
    asio::io_context io;
    Result<Bytes> r = Fail("not run");
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          r = co_await pool.Exchange(kFakeIP, portOf(fake), makeQuery("a.test.", 1), 10s);
        },
        asio::detached);
    io.run_for(100ms);  // the query still waits when the loop goes away
  }
  EXPECT_EQ(pool.Stats().open, 0u);
}

// A query of Start that records how it ended.
struct RecordedQuery final : PooledQuery {
  // Empty until Done runs, which keeps "never called" apart from "ended with an error"; the inner
  // Result holds the latter.
  std::optional<Result<Bytes>> got;
  std::chrono::steady_clock::time_point at;
  void Done(Result<const wire::Message*> response) override {
    at = std::chrono::steady_clock::now();
    if (response)
      got.emplace(Bytes((*response)->Wire().begin(), (*response)->Wire().end()));
    else
      got.emplace(std::unexpected(response.error()));
  }
};

// Builds and parses a plain query only to obtain the name in parsed form. An unusable name gives
// empty bytes and comes back as the parse error. The pool reports through `q`, so it must live
// until Done has run.
Status startQuery(asio::io_context& io, UDPPool& pool, uint16_t port, RecordedQuery& q,
                  const std::string& name, std::chrono::milliseconds timeout) {
  const Bytes asked = makeQuery(name, 0);
  auto parsed = wire::Message::Parse(asked);
  if (!parsed) return std::unexpected(parsed.error());
  if (auto st = q.query.Build(parsed->FirstQuestion()->name, wire::kTypeA, 1300); !st) return st;
  return pool.Start(io.get_executor(), kFakeIP, port, q, timeout);
}

TEST(UDPPool, BuildWritesTheQueryTheClientBuilds) {
  const Bytes bytes = makeQuery("ShOp.Example.", 0);
  auto asked = wire::Message::Parse(bytes);
  ASSERT_TRUE(asked);
  PreparedQuery q;
  ASSERT_TRUE(q.Build(asked->FirstQuestion()->name, wire::kTypeAAAA, 1300));
  Bytes want(512);
  // The expected bytes carry the DNSSEC OK flag and the name in its mixed case. Build is given
  // neither flag nor ID, so it has to set the flag and write ID 0 by itself.
  auto n = wire::BuildQuery(
      want,
      {.id = 0, .name = "ShOp.Example.", .type = wire::kTypeAAAA, .ednsPayload = 1300, .dnssecOk = true});
  ASSERT_TRUE(n);
  want.resize(*n);
  EXPECT_EQ(Bytes(q.Bytes().begin(), q.Bytes().end()), want);
}

TEST(UDPPool, StartEndsInDoneWithTheResponseOrItsDeadline) {
  // Names starting with "s" get no answer.
  FakeUpstream fake([](const FakeQuery&, const wire::Message& q) {
    return q.FirstQuestion()->name.ToText().starts_with("s") ? FakeReply{} : AnswerA(q);
  });
  UDPPool pool;
  const size_t before = net::UpstreamQueryGate().Used();
  asio::io_context io;
  // A long deadline first, then a shorter one: the loop's timer must wake
  // for the earlier.
  RecordedQuery slowLong, slowShort, answered;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(startQuery(io, pool, portOf(fake), slowLong, "slong.test.", 1500ms));
  ASSERT_TRUE(startQuery(io, pool, portOf(fake), slowShort, "sshort.test.", 100ms));
  ASSERT_TRUE(startQuery(io, pool, portOf(fake), answered, "a.test.", 5s));
  // The 10 s exceed the longest deadline given, 5 s, so reaching this bound would mean work that
  // no deadline ended.
  io.run_for(10s);
  EXPECT_TRUE(io.stopped()) << "work left on the loop";

  ASSERT_TRUE(answered.got && *answered.got) << "no response";
  auto msg = wire::Message::Parse(**answered.got);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->Head().id, 0);  // the caller's ID, not the wire's
  EXPECT_EQ(msg->Answers().size(), 1u);
  for (RecordedQuery* q : {&slowShort, &slowLong}) {
    ASSERT_TRUE(q->got && !*q->got);
    EXPECT_EQ(q->got->error().Message(), "i/o timeout");
    EXPECT_EQ(q->got->error().Kind(), ErrorKind::Timeout);
  }
  // The two limits tell the deadlines apart: the short query must end well before 1500 ms, and the
  // long one must not be swept up when the timer wakes for the short one.
  EXPECT_LT(slowShort.at - start, 1s);
  EXPECT_GE(slowLong.at - start, 1500ms);
  EXPECT_EQ(net::UpstreamQueryGate().Used(), before);
}

TEST(UDPPool, StartPastTheInFlightCapFailsWithoutDone) {
  FakeUpstream fake([](const FakeQuery&, const wire::Message&) { return FakeReply{}; });
  UDPPool pool;
  net::DescriptorGate& gate = net::UpstreamQueryGate();
  const size_t cap = net::Budget().upstreamQueries;
  // A cap equal to the current use leaves no room at all, so the first Start is already refused.
  gate.SetCap(gate.Used());
  asio::io_context io;
  RecordedQuery q;
  auto st = startQuery(io, pool, portOf(fake), q, "a.test.", 5s);
  gate.SetCap(cap);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "too many upstream queries in flight");
  // Gives a late Done the chance to appear: a refusal must be reported once, through the returned
  // status.
  io.run_for(100ms);
  EXPECT_FALSE(q.got);
  EXPECT_EQ(fake.UDPQueries(), 0);
}

// Queries started in one turn leave together after it, so a refusal of
// their sends ends them through Done, not through Start.
TEST(UDPPool, StartedQueriesToARefusedPortEndInDone) {
  UDPPool pool;
  const size_t before = net::UpstreamQueryGate().Used();
  const uint16_t port = FreePort("127.0.0.3");
  asio::io_context io;
  RecordedQuery first, second;
  ASSERT_TRUE(startQuery(io, pool, port, first, "a.test.", 5s));
  ASSERT_TRUE(startQuery(io, pool, port, second, "b.test.", 5s));
  io.run_for(10s);
  EXPECT_TRUE(io.stopped()) << "work left on the loop";
  for (RecordedQuery* q : {&first, &second}) {
    ASSERT_TRUE(q->got && !*q->got);
    EXPECT_TRUE(q->got->error().Message() == "read: connection refused" ||
                q->got->error().Message() == "write: connection refused")
        << q->got->error().Message();
  }
  EXPECT_EQ(net::UpstreamQueryGate().Used(), before);
  EXPECT_EQ(pool.Stats().open, 0u);
}

TEST(UDPPool, StartedQueriesAreCancelledWhenTheLoopGoesAway) {
  FakeUpstream fake([](const FakeQuery&, const wire::Message&) { return FakeReply{}; });
  UDPPool pool;
  const size_t before = net::UpstreamQueryGate().Used();
  // Declared outside the block, since Done is called on it while the loop is being destroyed.
  RecordedQuery q;
  {
    asio::io_context io;
    ASSERT_TRUE(startQuery(io, pool, portOf(fake), q, "a.test.", 10s));
    io.run_for(50ms);
  }
  ASSERT_TRUE(q.got && !*q.got);
  // 50 ms of running is far short of the 10 s deadline, so the query ends by the loop's
  // destruction, and its kind must say so rather than Timeout.
  EXPECT_EQ(q.got->error().Kind(), ErrorKind::Canceled);
  EXPECT_EQ(net::UpstreamQueryGate().Used(), before);
  EXPECT_EQ(pool.Stats().open, 0u);
}

}  // namespace
}  // namespace veilgate::dns
