#include "doq/server.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "asio/use_nothrow.h"
#include "dns/wire/constants.h"
#include "dns/wire/message.h"
#include "metrics/exposition.h"
#include "net/error_text.h"
#include "net/ip.h"
#include "net/port.h"
#include "net/spawn.h"

namespace veilgate::doq {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

// The application error code a closing connection carries.
constexpr uint64_t kCloseCode = 1;
// The room for an upstream reply; a longer datagram is cut there.
constexpr size_t kReplyRoom = 4096;

// The upstream as a socket address: an IP literal, or an empty host for
// this machine (the service's own listener on every address).
std::optional<udp::endpoint> upstreamEndpoint(std::string_view upstream) {
  auto hp = net::SplitHostPort(upstream);
  if (!hp) return std::nullopt;
  auto port = net::ParsePort(hp->port);
  if (!port) return std::nullopt;
  std::string host = hp->host.empty() ? "127.0.0.1" : std::string(hp->host);
  boost::system::error_code perr;
  auto addr = asio::ip::make_address(host, perr);
  if (perr) return std::nullopt;
  if (addr.is_unspecified())
    addr = addr.is_v4() ? asio::ip::address(asio::ip::address_v4::loopback())
                        : asio::ip::address(asio::ip::address_v6::loopback());
  return udp::endpoint(addr, *port);
}

}  // namespace

// The stream loop of one connection: every stream the client opens is
// counted, and every one it finishes goes to its own handler task.
class Server::Session final : public quic::ConnectionEvents {
 public:
  explicit Session(std::shared_ptr<Server> server) : server_(std::move(server)) {}

  void OnStreamOpen(quic::Connection&, int64_t) override { metrics::DoQMetrics().queries.Inc(); }

  void OnStreamEnd(quic::Connection& conn, int64_t stream, std::vector<uint8_t> data, bool reset) override {
    // A read that ended in a reset still counts when the query is whole.
    (void)reset;
    net::Spawn(
        server_->Listener->Strand(), "doq stream",
        server_->handleStream(conn.shared_from_this(), stream, std::move(data), FramingFor(conn.Alpn())),
        log::Logger());
  }

  void OnClosed(quic::Connection& conn) override {
    // Not freed from inside its own call.
    asio::post(server_->Listener->Strand(),
               [server = server_, key = &conn] { server->sessions_.erase(key); });
  }

 private:
  std::shared_ptr<Server> server_;
};

std::vector<std::string> ALPNProtocols(bool allProtocols) {
  if (!allProtocols) return {"doq-i02"};
  return {"doq-i02", "doq-i01", "doq-i00", "doq", "dq"};
}

Result<std::shared_ptr<Server>> Server::New(asio::any_io_executor ex, std::string_view listen,
                                            std::shared_ptr<quic::Credentials> cert, std::string upstream,
                                            bool allProtocols, Options options) {
  std::shared_ptr<Server> s(new Server);
  s->Upstream = std::move(upstream);
  s->upstream_ = upstreamEndpoint(s->Upstream);
  s->options_ = std::move(options);
  s->options_.quic.alpn = ALPNProtocols(allProtocols);
  auto listener = quic::ServerEndpoint::Open(std::move(ex), listen, std::move(cert), s->options_.quic);
  if (!listener) return Wrap("could not start QUIC listener", std::move(listener.error()));
  s->Listener = std::move(*listener);
  s->Listener->SetAcceptor([weak = std::weak_ptr<Server>(s)](const std::shared_ptr<quic::Connection>& conn) {
    if (auto server = weak.lock()) server->handleDoQSession(conn);
  });
  return s;
}

asio::awaitable<void> Server::Listen() {
  auto self = shared_from_this();
  co_await asio::co_spawn(Listener->Strand(), Listener->Run(), asio::use_awaitable);
}

void Server::handleDoQSession(const std::shared_ptr<quic::Connection>& conn) {
  auto session = std::make_unique<Session>(shared_from_this());
  conn->SetEvents(session.get());
  sessions_[conn.get()] = std::move(session);
}

asio::awaitable<void> Server::handleStream(std::shared_ptr<quic::Connection> conn, int64_t stream,
                                           std::vector<uint8_t> data, Framing framing) {
  auto self = shared_from_this();
  // Too short, too long or badly framed: no reply, and the stream stays as
  // it is until its connection ends.
  auto query = QueryBytes(data, framing);
  if (!query) co_return;
  const PreparedQuery prepared = PrepareQuery(*query);
  if (prepared.keepalive) {
    (void)conn->Send(stream, {}, true);
    co_return;
  }

  auto reply = co_await sendUDPDNSMsg(query->first(prepared.size));
  if (!reply) {
    metrics::DoQMetrics().upstreamErrors.Inc();
    reply = std::vector<uint8_t>(dns::wire::kHeaderSize, 0);
  }
  metrics::DoQMetrics().validQueries.Inc();
  (void)conn->Send(stream, FrameReply(*reply, framing), true);
}

asio::awaitable<Result<std::vector<uint8_t>>> Server::sendUDPDNSMsg(std::span<const uint8_t> query) {
  if (!upstream_) co_return Fail(fmt::format("upstream connect: dial udp {}: missing address", Upstream));
  auto ex = co_await asio::this_coro::executor;
  udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(upstream_->protocol(), ec);
  if (!ec) sock.connect(*upstream_, ec);
  if (ec) co_return Fail("upstream connect: " + net::ErrorText(ec));

  auto [sendEc, sent] = co_await sock.async_send(asio::buffer(query.data(), query.size()), use_nothrow);
  if (sendEc) co_return Fail("upstream query write: " + net::ErrorText(sendEc));

  std::vector<uint8_t> reply(kReplyRoom);
  asio::steady_timer deadline(ex);
  deadline.expires_after(options_.upstreamTimeout);
  auto outcome =
      co_await (sock.async_receive(asio::buffer(reply), use_nothrow) || deadline.async_wait(use_nothrow));
  if (outcome.index() == 1) co_return Fail("upstream query read: i/o timeout", ErrorKind::Timeout);
  auto [recvEc, n] = std::get<0>(outcome);
  if (recvEc) co_return Fail("upstream query read: " + net::ErrorText(recvEc));
  reply.resize(n);
  auto msg = dns::wire::Message::Parse(reply, {.allowTrailingBytes = true});
  if (!msg) co_return std::unexpected(std::move(msg.error()));
  reply.resize(msg->Size());
  co_return reply;
}

}  // namespace veilgate::doq
