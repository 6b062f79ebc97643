// The quic:// upstream against our own DoQ server (RFC framing) and against
// QUIC servers that misbehave on purpose: they reset the stream, answer
// garbage, answer without the frame, or never answer.
#include "dns/upstream_quic.h"

#include <gtest/gtest.h>

#include "dns/client.h"
#include "doq/server.h"
#include "support/doq_peers.h"

namespace veilgate::dns {
namespace {

using namespace doq::testing;

// Runs the QUIC resolver against two kinds of loopback server: our DoQ server backed by a fake
// upstream, and one that ends each query stream in the way its Misbehaviour value selects. A test
// builds a resolver from options() and blocks in resolve() until a reply or an error comes back.
// It then destroys the resolver in a handler posted to the event loop and waits for that handler,
// so that the connection is torn down where its I/O runs, while the loop and the server still
// exist.
enum class Misbehaviour { Reset, Garbage, Unframed, Silent };

// A QUIC server speaking "doq" that treats every stream the same bad way.
class BadServer : public quic::ConnectionEvents {
 public:
  BadServer(asio::io_context& io, const TestCert& cert, Misbehaviour how) : how_(how) {
    quic::ServerOptions o;
    o.alpn = {"doq"};
    ep_ = *quic::ServerEndpoint::Open(io, "127.0.0.1:0", cert.Load(), o);
    // The acceptor and the connections it sets up hold a plain pointer to this object, so it must
    // stay alive until Stop() has run.
    ep_->SetAcceptor([this](const std::shared_ptr<quic::Connection>& c) { c->SetEvents(this); });
    asio::co_spawn(ep_->Strand(), ep_->Run(), asio::detached);
  }
  // Shuts the endpoint down on its own strand and blocks until that is done. Calling it from a
  // handler on that strand would deadlock, because the posted step could never start.
  void Stop() {
    std::promise<void> done;
    asio::post(ep_->Strand(), [&] {
      ep_->Shutdown(0);
      done.set_value();
    });
    done.get_future().wait();
  }
  uint16_t Port() const { return ep_->LocalEndpoint().port(); }

  void OnStreamEnd(quic::Connection& c, int64_t id, std::vector<uint8_t>, bool) override {
    switch (how_) {
      case Misbehaviour::Reset:
        c.ShutdownStream(id, 5);
        break;
      // A correct frame, length 4 and then four bytes, but too short for the 12-byte DNS header,
      // so the frame is accepted and the message inside is not.
      case Misbehaviour::Garbage:
        (void)c.Send(id, {0, 4, 1, 2, 3, 4}, true);
        break;
      // Without the length prefix, the message ID, 0, stands where the length is expected: an
      // empty frame with bytes left over.
      case Misbehaviour::Unframed:
        (void)c.Send(id, Query("shop.example.", 0), true);
        break;
      // The stream stays open, so only the resolver's own timeout ends the wait.
      case Misbehaviour::Silent:
        break;
    }
  }

 private:
  Misbehaviour how_;
  std::shared_ptr<quic::ServerEndpoint> ep_;
};

// The coroutine reads q from the lambda object, a temporary that lives until Run() returns; Run()
// therefore has to wait for the coroutine to finish.
Result<std::vector<uint8_t>> resolve(Loop& loop, Resolver& r, std::vector<uint8_t> q) {
  return loop.Run(
      [&r, q]() -> asio::awaitable<Result<std::vector<uint8_t>>> { co_return co_await r.Resolve(q); }());
}

UpstreamOptions options(uint16_t port) {
  UpstreamOptions o;
  o.endpoint = "127.0.0.1:" + std::to_string(port);
  o.tlsServerName = "127.0.0.1";
  // The test certificate is self-signed, so checking is off unless a test turns it on.
  o.skipVerify = true;
  o.timeout = std::chrono::milliseconds(1500);
  return o;
}

TEST(QUICUpstream, AnswersThroughOurServerAndRestoresTheID) {
  Loop loop;
  TestCert cert;
  FakeUpstream upstream(loop.io());
  auto server = *doq::Server::New(loop.io(), "127.0.0.1:0", cert.Load(), upstream.Address(), true);
  asio::co_spawn(loop.io(), server->Listen(), asio::detached);
  {
    auto r = *NewQUICResolver(options(server->Listener->LocalEndpoint().port()));
    for (uint16_t id : {0x1111, 0x2222}) {  // the second reuses the connection
      auto reply = resolve(loop, *r, Query("shop.example.", id, 1232));
      ASSERT_TRUE(reply) << reply.error().Message();
      auto msg = wire::Message::Parse(*reply);
      ASSERT_TRUE(msg);
      // DoQ messages carry ID 0 on the wire, so this holds only if the caller's ID was written
      // back.
      EXPECT_EQ(msg->Head().id, id);
    }
    EXPECT_EQ(server->Listener->ConnectionCount(), 1u);
    std::promise<void> done;
    asio::post(server->Listener->Strand(), [&] {
      r.reset();
      server->Listener->Shutdown(0);
      done.set_value();
    });
    done.get_future().wait();
  }
}

TEST(QUICUpstream, CertificateIsCheckedUnlessSkipped) {
  Loop loop;
  TestCert cert;
  FakeUpstream upstream(loop.io());
  auto server = *doq::Server::New(loop.io(), "127.0.0.1:0", cert.Load(), upstream.Address(), true);
  asio::co_spawn(loop.io(), server->Listen(), asio::detached);
  auto o = options(server->Listener->LocalEndpoint().port());
  o.skipVerify = false;  // a self-signed certificate is not in the system store
  auto r = *NewQUICResolver(o);
  auto reply = resolve(loop, *r, Query("shop.example."));
  // EXPECT rather than ASSERT, so that the teardown below still runs when this fails.
  EXPECT_FALSE(reply);
  std::promise<void> done;
  asio::post(server->Listener->Strand(), [&] {
    r.reset();
    server->Listener->Shutdown(0);
    done.set_value();
  });
  done.get_future().wait();
}

TEST(QUICUpstream, MisbehavingServersGiveErrorsNotHangs) {
  const std::pair<Misbehaviour, const char*> cases[] = {
      {Misbehaviour::Reset, "stream reset"},
      {Misbehaviour::Garbage, "invalid response"},
      {Misbehaviour::Unframed, "frame"},
      {Misbehaviour::Silent, "i/o timeout"},
  };
  for (const auto& [how, want] : cases) {
    Loop loop;
    TestCert cert;
    BadServer server(loop.io(), cert, how);
    auto r = *NewQUICResolver(options(server.Port()));
    auto reply = resolve(loop, *r, Query("shop.example."));
    ASSERT_FALSE(reply) << want;
    // Each case has its own text, so a garbled answer that merely ran into the timeout would not
    // pass.
    EXPECT_NE(reply.error().Message().find(want), std::string::npos) << reply.error().Message();
    std::promise<void> done;
    asio::post(loop.io(), [&] {
      r.reset();
      done.set_value();
    });
    done.get_future().wait();
    server.Stop();
  }
}

TEST(QUICUpstream, NobodyListening) {
  Loop loop;
  // Binding to port 0 lets the system pick a free port; closing the socket leaves a number nobody
  // listens on.
  udp::socket probe(loop.io(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = probe.local_endpoint().port();
  probe.close();
  auto o = options(port);
  o.timeout = std::chrono::milliseconds(500);
  auto r = *NewQUICResolver(o);
  auto reply = resolve(loop, *r, Query("shop.example."));
  ASSERT_FALSE(reply);
  std::promise<void> done;
  asio::post(loop.io(), [&] {
    r.reset();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace
}  // namespace veilgate::dns
