// The TCP upstream: pipelined queries on one kept-alive connection matched
// by per-connection IDs, the caller's ID put back, answers in any order,
// reopening when the server closes, and a clear error when it keeps doing
// so; against a scripted fake upstream and a real knotd.
#include "dns/upstream_tcp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "dns/upstream_udp.h"
#include "dns/wire/wire.h"
#include "upstream_peers.h"

namespace veilgate::dns {
namespace {

using namespace std::chrono_literals;
using namespace upstream_testing;  // the peers

// Checks the TCP resolver against a fake upstream whose script decides the reply to each query,
// and at the end against knotd. The concurrent tests ask for numbered names through
// askConcurrently(); the fake's answers and the check both use addressFor(), so a reply shows
// which query it belongs to. Other tests run one coroutine through RunTask() and look at its
// result afterwards. The fake's connection count then tells whether the resolver reused its
// connection, opened another or gave up.
std::shared_ptr<Resolver> tcpResolver(const std::string& endpoint,
                                      std::chrono::milliseconds timeout = 5000ms) {
  UpstreamOptions o;
  o.endpoint = endpoint;
  o.ednsPayload = 1300;
  o.timeout = timeout;
  return *NewTCPResolver(o);
}

// The A record the fake gives q<N>.pipe.test: 10.0.N/256.N%256.
std::array<uint8_t, 4> addressFor(int n) {
  return {10, 0, static_cast<uint8_t>(n / 256), static_cast<uint8_t>(n % 256)};
}

// Reads the number back from the name: atoi stops at the first dot, so "q17.pipe.test." gives 17
// and the answer 10.0.0.17. A name without the leading q gets number 0.
FakeReply answerNumbered(const wire::Message& q) {
  const std::string name = q.FirstQuestion()->name.ToText();
  int n = 0;
  if (name.size() > 1 && name[0] == 'q') n = std::atoi(name.c_str() + 1);
  return {{Reply(q, {ARecord(name, addressFor(n))})}};
}

// Sends `count` queries at once, from `threads` threads, each with the
// same caller ID; returns how many came back right.
int askConcurrently(const std::shared_ptr<Resolver>& resolver, int count, int threads,
                    std::string* firstError) {
  asio::io_context io;
  // Several threads update these counters, hence the atomics; the mutex below guards only
  // firstError.
  std::atomic<int> done{0}, good{0};
  std::mutex mu;
  for (int i = 0; i < count; ++i) {
    // A strand per query keeps the steps of one coroutine in order while different queries run in
    // parallel. co_spawn gets the lambda itself, not its awaitable, and so keeps the captured i
    // alive as long as the coroutine. All queries are queued before the threads start, so
    // run_for() does not return at once for lack of work.
    asio::co_spawn(
        asio::make_strand(io),
        [&, i]() -> asio::awaitable<void> {
          // Every query has the same ID, so replies can be told apart only by the IDs the resolver
          // puts on the wire.
          const Bytes query = EdnsQuery("q" + std::to_string(i) + ".pipe.test.", wire::kTypeA, 0x0101);
          auto r = co_await resolver->Resolve(query);
          bool ok = false;
          if (r) {
            auto msg = ParseMessage(*r);
            auto first = msg.Answers().begin();
            const auto want = addressFor(i);
            // The count is tested before *first is read, since begin() of an empty answer section
            // must not be dereferenced.
            ok = msg.Head().id == 0x0101 && msg.Answers().size() == 1 &&
                 std::equal(want.begin(), want.end(), (*first).RawRdata().begin());
          } else {
            std::lock_guard lock(mu);
            if (firstError->empty()) *firstError = r.error().Message();
          }
          good += ok;
          // The increment is atomic, so exactly one coroutine sees the full count, and its stop()
          // releases all threads.
          if (++done == count) io.stop();
        },
        asio::detached);
  }
  std::vector<std::thread> pool;
  // The 30 s limit turns a query that never completes into a low count instead of a hanging test.
  for (int t = 0; t < threads; ++t) pool.emplace_back([&] { io.run_for(30s); });
  for (auto& t : pool) t.join();
  return good.load();
}

TEST(TCPUpstream, PipelinesConcurrentQueriesOnOneConnection) {
  constexpr int kQueries = 200;
  // The fake reads all 200 queries before it answers, in reverse order.
  FakeUpstream fake([](const FakeQuery&, const wire::Message& q) { return answerNumbered(q); }, kQueries);
  // No reply comes before the fake has all 200 queries, so the first ones wait longest and get
  // more than the default 5 s.
  auto resolver = tcpResolver(fake.Address(), 20s);
  std::string error;
  EXPECT_EQ(askConcurrently(resolver, kQueries, 4, &error), kQueries) << error;
  EXPECT_EQ(fake.Connections(), 1);
  std::set<uint16_t> wireIDs;
  // The ID is the first two bytes of a message, high byte first: 0x12, 0x34 is 0x1234.
  for (const auto& q : fake.Queries()) wireIDs.insert(static_cast<uint16_t>((q.raw[0] << 8) | q.raw[1]));
  EXPECT_EQ(wireIDs.size(), static_cast<size_t>(kQueries));  // unique on the connection
}

TEST(TCPUpstream, ReusesTheConnectionForLaterQueries) {
  FakeUpstream fake([](const FakeQuery&, const wire::Message& q) { return answerNumbered(q); });
  auto resolver = tcpResolver(fake.Address());
  asio::io_context io;
  ASSERT_TRUE(RunTask(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      // Each query is awaited before the next is sent, so the connection has nothing outstanding
      // in between and must still be kept.
      auto r = co_await resolver->Resolve(EdnsQuery("q1.pipe.test.", wire::kTypeA, 9));
      EXPECT_TRUE(r) << r.error().Message();
    }
  }()));
  EXPECT_EQ(fake.Connections(), 1);
  EXPECT_EQ(fake.TCPQueries(), 3);
}

TEST(TCPUpstream, RetriesQueriesOfAConnectionClosedMidPipeline) {
  // The first connection answers three queries and closes on the fourth.
  FakeUpstream fake([](const FakeQuery& fq, const wire::Message& q) {
    // Connections count from 1 and queries on a connection from 0, so index 3 is the fourth query.
    // It gets no message, only the close.
    if (fq.connection == 1 && fq.index == 3) return FakeReply{{}, true};
    return answerNumbered(q);
  });
  auto resolver = tcpResolver(fake.Address());
  std::string error;
  // Three queries are answered on the first connection; the other seven must be sent again on a
  // second one without their callers seeing an error.
  EXPECT_EQ(askConcurrently(resolver, 10, 1, &error), 10) << error;
  EXPECT_EQ(fake.Connections(), 2);
}

TEST(TCPUpstream, ReopensAfterTheServerClosedAnIdleConnection) {
  // Every connection answers one query and closes.
  FakeUpstream fake([](const FakeQuery&, const wire::Message& q) {
    FakeReply r = answerNumbered(q);
    r.close = true;
    return r;
  });
  auto resolver = tcpResolver(fake.Address());
  asio::io_context io;
  ASSERT_TRUE(RunTask(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto r = co_await resolver->Resolve(EdnsQuery("q2.pipe.test.", wire::kTypeA, 9));
      EXPECT_TRUE(r) << r.error().Message();
    }
  }()));
  // Three queries, one answer per connection: the resolver has to notice each close and dial
  // again, and an answer followed by a close still counts.
  EXPECT_EQ(fake.Connections(), 3);
}

struct FailCase {
  const char* name;
  FakeScript script;
  std::string error;  // after "tcp://<address>: "
  // How many connections the fake must have seen when the query fails; 2 means that the query was
  // tried once more.
  int connections;
};

TEST(TCPUpstream, FailsWithAClearError) {
  const FailCase cases[] = {
      {"the server closes every connection unanswered",
       [](const FakeQuery&, const wire::Message&) {
         return FakeReply{{}, true};
       },
       "connection closed before the response arrived: connection closed by the server", 2},
      {"the answer is for another question",
       [](const FakeQuery&, const wire::Message& q) {
         // Over TCP a reply with the right ID but the wrong question ends the query at once,
         // whereas the UDP resolver skips such a datagram and keeps waiting.
         return FakeReply{{ReplyForOtherQuestion(q, "other.test.", wire::kTypeA)}};
       },
       "response is for another question", 1},
      {"the answer does not parse",
       [](const FakeQuery&, const wire::Message& q) {
         Bytes b = Reply(q, {});
         b[5] = 9;  // nine questions announced, one present
         return FakeReply{{b}};
       },
       "malformed response: ", 1},
      {"no answer", [](const FakeQuery&, const wire::Message&) { return FakeReply{}; }, "i/o timeout", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream fake(c.script);
    auto resolver = tcpResolver(fake.Address(), 500ms);
    asio::io_context io;
    // A value that cannot pass the checks below, so a coroutine that never assigned r is noticed.
    Result<Bytes> r = Fail("not run");
    ASSERT_TRUE(RunTask(io, [&]() -> asio::awaitable<void> {
      r = co_await resolver->Resolve(EdnsQuery("a.test.", wire::kTypeA, 3));
    }()));
    ASSERT_FALSE(r);
    // Only the start is compared, because "malformed response: " is followed by the parser's own
    // detail.
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith("tcp://" + fake.Address() + ": " + c.error));
    EXPECT_EQ(fake.Connections(), c.connections);
  }
}

TEST(TCPUpstream, RefusedConnectionIsNotRetried) {
  // Nothing listens on the free port, so the connect is refused at once instead of running into
  // the timeout.
  const std::string endpoint = "127.0.0.3:" + std::to_string(FreePort("127.0.0.3"));
  auto resolver = tcpResolver(endpoint);
  asio::io_context io;
  Result<Bytes> r = Fail("not run");
  ASSERT_TRUE(RunTask(io, [&]() -> asio::awaitable<void> {
    r = co_await resolver->Resolve(EdnsQuery("a.test.", wire::kTypeA, 3));
  }()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "tcp://" + endpoint + ": dial tcp " + endpoint + ": connect: connection refused");
}

TEST(TCPUpstream, RefusesBadEndpoints) {
  // Both are refused when the resolver is made, before any connection: one has no port, the other
  // a port above 65535.
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1", "tcp upstream: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "tcp upstream: address 127.0.0.1:99999: invalid port"},
  };
  for (const auto& [endpoint, error] : cases) {
    UpstreamOptions o;
    o.endpoint = endpoint;
    auto r = NewTCPResolver(o);
    ASSERT_FALSE(r) << endpoint;
    EXPECT_EQ(r.error().Message(), error);
  }
}

TEST(TCPUpstream, AnswersFromKnot) {
  Knot knot;
  ASSERT_TRUE(knot.Ready()) << knot.Log();
  auto resolver = tcpResolver(knot.Address());
  asio::io_context io;
  ASSERT_TRUE(RunTask(io, [&]() -> asio::awaitable<void> {
    const std::pair<const char*, uint16_t> asks[] = {
        {"www.up.test.", wire::kTypeA}, {"WWW.up.test.", wire::kTypeAAAA}, {"big.up.test.", wire::kTypeTXT}};
    // Expected answer counts, in the order of asks. The 40 TXT records must all arrive, since TCP
    // has no datagram limit to truncate them.
    const size_t counts[] = {1, 1, 40};
    for (size_t i = 0; i < 3; ++i) {
      auto r = co_await resolver->Resolve(
          EdnsQuery(asks[i].first, asks[i].second, static_cast<uint16_t>(100 + i)));
      if (!r) {
        // ASSERT macros leave with a plain return, which a coroutine does not allow, so the
        // failure is recorded and the loop goes on.
        ADD_FAILURE() << r.error().Message();
        continue;
      }
      auto msg = ParseMessage(*r);
      EXPECT_EQ(msg.Head().id, 100 + i);
      EXPECT_EQ(msg.Answers().size(), counts[i]) << asks[i].first;
    }
  }()));
}

}  // namespace
}  // namespace veilgate::dns
