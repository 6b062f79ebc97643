// The DoQ server against our own DoQ client over loopback, with the RFC
// framing ("doq") and a draft one, and a scripted UDP upstream.
#include "doq/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>

#include "doq/client.h"
#include "metrics/exposition.h"
#include "net/listener.h"
#include "net/runtime.h"
#include "support/doq_peers.h"
#include "support/wait.h"

namespace veilgate::doq {
namespace {

using namespace testing;

// A snapshot of process-wide counters. Other tests in the same process raise them too, so tests
// compare the difference between two snapshots and not the values themselves.
struct Gauges {
  double queries, valid, errors;
  static Gauges Now() {
    auto& m = metrics::DoQMetrics();
    return {m.queries.Value(), m.validQueries.Value(), m.upstreamErrors.Value()};
  }
};

// A client that trusts the test certificate, for the server at `endpoint`.
ClientOptions testClient(std::string endpoint, std::vector<std::string> alpn,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
  return {.endpoint = std::move(endpoint),
          .serverName = "127.0.0.1",
          .skipVerify = true,
          .alpn = std::move(alpn),
          .timeout = timeout};
}

// One exchange on `loop`, waited for.
Result<std::vector<uint8_t>> askOn(Loop& loop, Client& c, std::vector<uint8_t> q) {
  // The coroutine reads `c` and `q` through the closure, a temporary that lasts until this
  // statement ends. That is long enough because Run returns only with the coroutine's result.
  return loop.Run(
      [&c, q]() -> asio::awaitable<Result<std::vector<uint8_t>>> { co_return co_await c.Exchange(q); }());
}

// Servers, clients and most tests' fake upstream share one loop, which runs on its own thread
// while the test body blocks on results. Start and Connect record what they make, so that TearDown
// can release it on that thread.
class DoQServerTest : public ::testing::Test {
 protected:
  // New has already bound the port when it returns, so Connect can read the port number at once,
  // whether or not the Listen task has begun to run.
  std::shared_ptr<Server> Start(std::string upstream, Options options = {}) {
    auto s = Server::New(loop.io(), "127.0.0.1:0", cert.Load(), std::move(upstream), true, options);
    EXPECT_TRUE(s) << s.error().Message();
    asio::co_spawn(loop.io(), (*s)->Listen(), asio::detached);
    servers.push_back(*s);
    return *s;
  }

  // No handshake happens here: the first Ask makes the connection, so a refused handshake shows up
  // as that call's error.
  std::shared_ptr<Client> Connect(const Server& s, std::vector<std::string> alpn,
                                  std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    auto c = Client::New(loop.io().get_executor(),
                         testClient("127.0.0.1:" + std::to_string(s.Listener->LocalEndpoint().port()),
                                    std::move(alpn), timeout));
    EXPECT_TRUE(c);
    clients.push_back(*c);
    return *c;
  }

  Result<std::vector<uint8_t>> Ask(Client& c, std::vector<uint8_t> q) { return askOn(loop, c, std::move(q)); }

  void TearDown() override {
    // Clients and servers go on the loop's thread, where their state lives.
    std::vector<std::weak_ptr<Server>> gone;
    // The posted handler works on this function's locals by reference, so the wait below must come
    // before they can go away.
    std::promise<void> done;
    asio::post(loop.io(), [&] {
      clients.clear();
      for (auto& s : servers) {
        s->Listener->Shutdown(0);
        // Weak pointers let the check below see the servers go without keeping them alive; they
        // must be taken before the vector is cleared.
        gone.push_back(s);
      }
      servers.clear();
      done.set_value();
    });
    done.get_future().wait();
    // A server and its sessions let go of each other when its Listen task
    // ends, a turn of the loop later: the loop must not stop before that.
    EXPECT_TRUE(support::WaitUntil(
        [&] { return std::ranges::all_of(gone, [](const auto& w) { return w.expired(); }); },
        std::chrono::seconds(5), std::chrono::milliseconds(5)));
  }

  // Declared first and so destroyed last, after the pointers to objects that run on it.
  Loop loop;
  TestCert cert;
  std::vector<std::shared_ptr<Server>> servers;
  std::vector<std::shared_ptr<Client>> clients;
};

TEST_F(DoQServerTest, AnswersWithEachFramingAndIdZero) {
  FakeUpstream upstream(loop.io());
  auto server = Start(upstream.Address());
  struct Case {
    std::vector<std::string> offer;
    std::string agreed;
  };
  const Case cases[] = {
      {{"doq"}, "doq"},
      {{"doq-i02"}, "doq-i02"},
      {{"dq"}, "dq"},
      {{"doq", "doq-i02"}, "doq-i02"},  // the server's preference wins
  };
  for (const Case& tc : cases) {
    auto client = Connect(*server, tc.offer);
    const Gauges before = Gauges::Now();
    // The non-zero ID makes the check for ID 0 below mean something: it shows that the ID was
    // cleared and not just echoed.
    auto reply = Ask(*client, Query("shop.example.", 0x4242));
    ASSERT_TRUE(reply) << tc.agreed << ": " << reply.error().Message();
    EXPECT_EQ(client->Alpn(), tc.agreed);
    auto msg = dns::wire::Message::Parse(*reply);
    ASSERT_TRUE(msg) << tc.agreed;
    EXPECT_EQ(msg->Head().id, 0) << tc.agreed;
    EXPECT_TRUE(msg->Head().qr);
    EXPECT_EQ(msg->FirstQuestion()->name.ToText(), "shop.example.");
    const Gauges after = Gauges::Now();
    // One query must raise the counts by exactly one, which also shows that no repeat was counted.
    EXPECT_EQ(after.queries - before.queries, 1);
    EXPECT_EQ(after.valid - before.valid, 1);
    EXPECT_EQ(after.errors - before.errors, 0);
  }
}

TEST_F(DoQServerTest, RefusesAClientWithoutACommonProtocol) {
  FakeUpstream upstream(loop.io());
  auto server = Start(upstream.Address());
  auto client = Connect(*server, {"h3"});
  auto reply = Ask(*client, Query("shop.example."));
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().Message().find("handshake"), std::string::npos) << reply.error().Message();
}

TEST_F(DoQServerTest, ShortStreamGetsNoReply) {
  FakeUpstream upstream(loop.io());
  auto server = Start(upstream.Address());
  // The test waits this timeout out in full, so it is shorter than the default 3 seconds.
  auto client = Connect(*server, {"doq-i02"}, std::chrono::milliseconds(700));
  const Gauges before = Gauges::Now();
  // This protocol has no length prefix, so the 12 bytes are taken as the message itself, too short
  // for a query. The stream still counts as a query, but not as a valid one, and nothing goes
  // upstream.
  std::vector<uint8_t> twelve(12, 0);
  auto reply = Ask(*client, twelve);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().Kind(), ErrorKind::Timeout);
  const Gauges after = Gauges::Now();
  EXPECT_EQ(after.queries - before.queries, 1);
  EXPECT_EQ(after.valid - before.valid, 0);
  EXPECT_EQ(upstream.received, 0);
}

TEST_F(DoQServerTest, KeepaliveOptionEndsTheStreamWithoutReply) {
  FakeUpstream upstream(loop.io());
  auto server = Start(upstream.Address());
  auto client = Connect(*server, {"doq-i02"});
  auto reply = Ask(*client, KeepaliveQuery("shop.example."));
  ASSERT_TRUE(reply) << reply.error().Message();
  // Success with no bytes means that the server ended the stream. Had it left the stream open, Ask
  // would have failed with a timeout, as for the short stream.
  EXPECT_TRUE(reply->empty());
  EXPECT_EQ(upstream.received, 0);
}

// When the upstream gives nothing usable, the client still gets a reply: a header of 12 zero
// bytes. The two cases get there differently, one with a reply too short to hold an ID and
// question, the other with one that is cut in transit.
TEST_F(DoQServerTest, UpstreamFailureAnswersTheZeroHeader) {
  struct Case {
    const char* name;
    FakeUpstream::ReplyFn reply;
  };
  const Case cases[] = {
      {"garbage",
       [](std::span<const uint8_t>) {
         return std::vector<uint8_t>{1, 2, 3};
       }},
      {"longer than 4096",
       [](std::span<const uint8_t> q) {
         // One TXT answer of 4900 bytes: cut at 4096 it no longer decodes.
         std::vector<uint8_t> r(q.begin(), q.end());
         // Sets the QR bit, turning the copied query into a response; the next line sets the low
         // byte of the answer count to 1.
         r[2] |= 0x80;
         r[7] = 1;
         // The record's name is a pointer to offset 12, the question's name right after the
         // header. Then come type 16 (TXT), class 1, a TTL of 60 and the data length: 4900 is sent
         // as 19, 36, since 19 * 256 + 36 = 4900.
         r.insert(r.end(), {0xc0, 12, 0, 16, 0, 1, 0, 0, 0, 60, 4900 >> 8, 4900 & 0xff});
         // Each string is a length byte of 244 and 244 characters, 245 bytes in all. Twenty of
         // them make exactly 4900, so the resize below has nothing to add.
         for (int i = 0; i < 20; ++i) {
           r.push_back(244);
           r.insert(r.end(), 244, 'x');
         }
         r.resize(r.size() + 4900 - 20 * 245, 0);
         return r;
       }},
  };
  for (const Case& tc : cases) {
    FakeUpstream upstream(loop.io(), tc.reply);
    // A reply that names no query ends it by the deadline.
    auto server = Start(upstream.Address(), {.upstreamTimeout = std::chrono::milliseconds(500)});
    auto client = Connect(*server, {"doq"});
    const Gauges before = Gauges::Now();
    auto reply = Ask(*client, Query("shop.example."));
    ASSERT_TRUE(reply) << tc.name << ": " << reply.error().Message();
    EXPECT_EQ(*reply, std::vector<uint8_t>(12, 0)) << tc.name;
    const Gauges after = Gauges::Now();
    EXPECT_EQ(after.errors - before.errors, 1) << tc.name;
    // The query itself was well formed, so it counts as valid although its upstream exchange
    // failed.
    EXPECT_EQ(after.valid - before.valid, 1) << tc.name;
  }
}

TEST_F(DoQServerTest, NoUpstreamListening) {
  // A port nobody serves: the kernel refuses the datagram.
  udp::socket probe(loop.io(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Binding to port 0 made the kernel pick a free port; the number is noted before the close gives
  // the port back.
  const std::string dead = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  probe.close();
  auto server = Start(dead, {.upstreamTimeout = std::chrono::milliseconds(500)});
  auto client = Connect(*server, {"doq"});
  auto reply = Ask(*client, Query("shop.example."));
  ASSERT_TRUE(reply) << reply.error().Message();
  // The result is the same whether the refusal or the 500 ms deadline ends the wait, so the test
  // does not depend on which comes first.
  EXPECT_EQ(*reply, std::vector<uint8_t>(12, 0));
}

TEST_F(DoQServerTest, ManyConcurrentStreamsOnOneConnection) {
  FakeUpstream upstream(loop.io());
  auto server = Start(upstream.Address());
  auto client = Connect(*server, {"doq"}, std::chrono::milliseconds(15000));
  // More than the server's stream limit at once: the rest wait for credit.
  static constexpr int kQueries = 200;
  // The client is passed as a parameter because parameters are copied into the coroutine's frame,
  // whereas a capture would live in the closure.
  auto results = loop.Run([](std::shared_ptr<Client> c) -> asio::awaitable<int> {
    auto ok = std::make_shared<int>(0);
    auto left = std::make_shared<int>(kQueries);
    auto ex = co_await asio::this_coro::executor;
    // This timer never expires by itself and serves as a signal: the last query to finish cancels
    // it, which ends the wait below.
    asio::steady_timer done(ex, std::chrono::steady_clock::time_point::max());
    for (int i = 0; i < kQueries; ++i)
      asio::co_spawn(
          ex,
          [c, ok, left, &done, i]() -> asio::awaitable<void> {
            auto r = co_await c->Exchange(Query("n" + std::to_string(i) + ".example."));
            if (r) ++*ok;
            // Failed queries are counted down too, or one failure would leave the outer coroutine
            // waiting for good. The counters need no lock because all these coroutines run on the
            // one loop thread. `done` is held by reference, which works because its owner waits
            // until the count is 0.
            if (--*left == 0) done.cancel();
          },
          asio::detached);
    // A cancelled wait reports an error; as_tuple returns it as a value, so it does not throw past
    // the co_return.
    co_await done.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return *ok;
  }(client));
  EXPECT_EQ(results, kQueries);
  // Every query went through the one shared upstream socket.
  EXPECT_EQ(upstream.sources.size(), 1u);
}

TEST_F(DoQServerTest, LateOrForgedUpstreamReplyIsNotTakenForAnotherQuery) {
  // Replies carry an ID one off from the query's: no query may take them.
  FakeUpstream upstream(loop.io(), [](std::span<const uint8_t> q) {
    std::vector<uint8_t> r(q.begin(), q.end());
    r[2] |= 0x80;
    // Flips the lowest bit of the ID, so 0x1234 comes back as 0x1235. The question still matches,
    // which leaves the ID as the one thing that gives the reply away. Each query then runs into
    // the 300 ms deadline and gets the zero header.
    r[1] ^= 1;
    return r;
  });
  auto server = Start(upstream.Address(), {.upstreamTimeout = std::chrono::milliseconds(300)});
  auto client = Connect(*server, {"doq"});
  for (const char* name : {"a.example.", "b.example."}) {
    auto reply = Ask(*client, Query(name));
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(*reply, std::vector<uint8_t>(12, 0)) << name;
  }
}

TEST_F(DoQServerTest, WildcardListenerAnswersFromTheAddressTheClientUsed) {
  FakeUpstream upstream(loop.io());
  auto s = Server::New(loop.io(), ":0", cert.Load(), upstream.Address(), true);
  ASSERT_TRUE(s) << s.error().Message();
  asio::co_spawn(loop.io(), (*s)->Listen(), asio::detached);
  servers.push_back(*s);
  // The client's socket is connected to 127.0.0.2: a reply from any other
  // address of the host never reaches it.
  for (const char* to : {"127.0.0.2", "127.0.0.1"}) {
    auto c = Client::New(
        loop.io().get_executor(),
        testClient(std::string(to) + ":" + std::to_string((*s)->Listener->LocalEndpoint().port()), {"doq"}));
    ASSERT_TRUE(c);
    clients.push_back(*c);
    auto reply = Ask(**c, Query("shop.example."));
    ASSERT_TRUE(reply) << to << ": " << reply.error().Message();
  }
}

TEST_F(DoQServerTest, RetryUnderHandshakeLoadAndGarbageDatagrams) {
  FakeUpstream upstream(loop.io());
  Options options;
  options.quic.retryAbove = 0;  // every new client proves its address first
  auto server = Start(upstream.Address(), options);
  // Garbage of every shape first: empty (once the end of the process),
  // short, long-header-looking, short-header.
  udp::socket junk(loop.io(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const udp::endpoint to(asio::ip::make_address("127.0.0.1"), server->Listener->LocalEndpoint().port());
  for (int i = 0; i < 200; ++i) {
    // The lengths run from 0 to below 1300: 0 for i = 0, 37 for i = 1, and 32 for i = 36, where
    // 1332 wraps. The contents follow from i and j, so each run sends the same bytes.
    std::vector<uint8_t> d(static_cast<size_t>((i * 37) % 1300));
    for (size_t j = 0; j < d.size(); ++j) d[j] = static_cast<uint8_t>(i * 31 + j * 7);
    // Sets the top two bits, as in a long header. The empty datagram has no first byte to change.
    if (i % 3 == 0 && !d.empty()) d[0] |= 0xc0;
    junk.send_to(asio::buffer(d), to);
  }
  auto client = Connect(*server, {"doq"});
  auto reply = Ask(*client, Query("shop.example."));
  ASSERT_TRUE(reply) << reply.error().Message();
  // The client's connection is the one counted: none of the 200 junk datagrams left a connection
  // behind.
  EXPECT_EQ(server->Listener->ConnectionCount(), 1u);
}

TEST_F(DoQServerTest, IdleConnectionIsClosedAndClientReconnects) {
  FakeUpstream upstream(loop.io());
  Options options;
  options.quic.limits.idleTimeout = std::chrono::milliseconds(300);
  auto server = Start(upstream.Address(), options);
  auto client = Connect(*server, {"doq"});
  ASSERT_TRUE(Ask(*client, Query("a.example.")));
  // The result is not looked at, because the next line checks the same condition and reports the
  // count if the wait ran out.
  support::WaitUntil([&] { return server->Listener->ConnectionCount() == 0; }, std::chrono::seconds(5),
                     std::chrono::milliseconds(50));
  EXPECT_EQ(server->Listener->ConnectionCount(), 0u);
  // The table is checked apart from the count, so that an entry left behind by a closed connection
  // would show.
  EXPECT_EQ(server->Listener->TableSize(), 0u);
  // The same client object is used again, so it has to notice that its connection is gone and make
  // a new one.
  auto again = Ask(*client, Query("b.example."));
  ASSERT_TRUE(again) << again.error().Message();
}

// The kernel's choice among the sockets of a group follows the first byte of
// the destination connection ID: at byte 1 of a short header, byte 6 of a
// long one. Datagrams from one sender (one address hash) reach both.
TEST(DoQServerGroup, DatagramsGoToTheSocketTheirConnectionIDNames) {
  Loop loop;
  // The runtime supplies the two loops but is not started here; the test polls and reads the
  // sockets itself.
  net::Runtime rt(2);
  auto sockets = net::OpenUDP(rt.GetLoops(), "127.0.0.1:0", "udp");
  ASSERT_TRUE(sockets) << sockets.error().Message();
  // Called on one socket, yet the choice holds for the whole group; 2 is the number of sockets to
  // choose from.
  ASSERT_TRUE(quic::RouteByConnectionID((*sockets)[0].socket.native_handle(), 2));
  udp::socket sender(loop.io(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const udp::endpoint to(asio::ip::make_address("127.0.0.1"), (*sockets)[0].socket.local_endpoint().port());
  struct Case {
    std::vector<uint8_t> packet;
    size_t socket;
  };
  // The expected socket is the ID's first byte modulo 2: 0xfe gives 0, 0x03 gives 1 and 0x10 gives
  // 0. In the long headers, bytes 1 to 4 are the version and byte 5 the ID length, which puts the
  // ID's first byte at 6.
  const Case cases[] = {
      {{0x40, 0x00, 1, 2, 3, 4, 5, 6, 7}, 0},
      {{0x40, 0x01, 1, 2, 3, 4, 5, 6, 7}, 1},
      {{0x40, 0xfe, 1, 2, 3, 4, 5, 6, 7}, 0},
      {{0xc0, 0, 0, 0, 1, 8, 0x03, 1, 2, 3, 4, 5, 6, 7}, 1},  // version 1, an 8-byte ID
      {{0xc0, 0, 0, 0, 1, 8, 0x10, 1, 2, 3, 4, 5, 6, 7}, 0},
  };
  for (const Case& tc : cases) {
    sender.send_to(asio::buffer(tc.packet), to);
    std::array<uint8_t, 64> got;
    for (size_t i = 0; i < 2; ++i) {
      pollfd p{(*sockets)[i].socket.native_handle(), POLLIN, 0};
      // The named socket gets up to 2 seconds for the datagram to arrive, while the other is
      // polled without waiting. A successful recv also empties the socket for the next case.
      const bool here =
          ::poll(&p, 1, i == tc.socket ? 2000 : 0) == 1 &&
          ::recv(p.fd, got.data(), got.size(), MSG_DONTWAIT) == static_cast<ssize_t>(tc.packet.size());
      EXPECT_EQ(here, i == tc.socket) << "first byte " << int(tc.packet[0]) << ", socket " << i;
    }
  }
}

// One server per loop on one address: the kernel hands each connection's
// packets to the loop whose socket its connection IDs name, so every query
// is answered, and the connections of many clients land on both loops.
TEST(DoQServerGroup, EveryLoopServesItsOwnConnections) {
  // Clients and the upstream stay on a loop of their own, so the two loops under test carry the
  // servers alone.
  Loop clientLoop;
  TestCert cert;
  FakeUpstream upstream(clientLoop.io());
  net::Runtime rt(2);
  auto group = Server::NewGroup(rt.GetLoops(), "127.0.0.1:0", cert.Load(), upstream.Address(), true);
  ASSERT_TRUE(group) << group.error().Message();
  ASSERT_EQ(group->size(), 2u);
  const uint16_t port = group->front()->Listener->LocalEndpoint().port();
  EXPECT_EQ(group->back()->Listener->LocalEndpoint().port(), port);
  // Server i belongs to loop i, so the two indexes must stay in step. The tasks are queued before
  // rt.Start().
  for (size_t i = 0; i < group->size(); ++i)
    asio::co_spawn(rt.GetLoops()[i], (*group)[i]->Listen(), asio::detached);
  rt.Start();

  // If a first connection ID is as likely odd as even, all sixteen clients land on one loop with a
  // chance of 2 in 65536, so the checks that both loops have connections rarely fail by bad luck.
  constexpr int kClients = 16;
  std::vector<std::shared_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    auto c =
        Client::New(clientLoop.io().get_executor(), testClient("127.0.0.1:" + std::to_string(port), {"doq"}));
    ASSERT_TRUE(c);
    clients.push_back(*c);
    for (int q = 0; q < 3; ++q) {  // the first query makes the connection, the others use it
      auto reply = askOn(clientLoop, **c, Query("shop.example.", static_cast<uint16_t>(q)));
      ASSERT_TRUE(reply) << i << "/" << q << ": " << reply.error().Message();
    }
  }
  // Each server's table is read on its own loop.
  std::vector<size_t> open;
  for (auto& server : *group) {
    std::promise<size_t> count;
    // The handler refers to `count` in this iteration, and the get() below blocks until it has set
    // the value.
    asio::post(server->Listener->Strand(), [&] { count.set_value(server->Listener->ConnectionCount()); });
    open.push_back(count.get_future().get());
  }
  // An exact sum shows that no client ended up with a connection on both servers.
  EXPECT_EQ(open[0] + open[1], size_t{kClients});
  EXPECT_GT(open[0], 0u);
  EXPECT_GT(open[1], 0u);

  std::promise<void> closed;
  asio::post(clientLoop.io(), [&] {
    clients.clear();
    closed.set_value();
  });
  closed.get_future().wait();
  std::vector<std::weak_ptr<Server>> gone;
  for (auto& server : *group) {
    gone.push_back(server);
    // The handler takes its own copy of the pointer, because group->clear() may run first and must
    // not destroy a server whose shutdown is still queued.
    asio::post(server->Listener->Strand(), [server] { server->Listener->Shutdown(0); });
  }
  group->clear();
  // The loops must still be running here: the servers are released by work on them, so rt.Stop()
  // comes after the wait.
  EXPECT_TRUE(
      support::WaitUntil([&] { return std::ranges::all_of(gone, [](const auto& w) { return w.expired(); }); },
                         std::chrono::seconds(5), std::chrono::milliseconds(5)));
  rt.Stop();
}

TEST(DoQServerNew, ListenFailureNamesTheCause) {
  Loop loop;
  TestCert cert;
  udp::socket holder(loop.io(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string taken = "127.0.0.1:" + std::to_string(holder.local_endpoint().port());
  // The port is bound inside New, so a taken port fails here and no Listen task is needed to see
  // it.
  auto s = Server::New(loop.io(), taken, cert.Load(), "127.0.0.1:53", true);
  ASSERT_FALSE(s);
  // rfind with position 0 can match only at the start, so this checks that the message begins with
  // the prefix.
  EXPECT_EQ(s.error().Message().rfind("could not start QUIC listener: ", 0), 0u) << s.error().Message();
  EXPECT_NE(s.error().Message().find("address already in use"), std::string::npos);
}

}  // namespace
}  // namespace veilgate::doq
