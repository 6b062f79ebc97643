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
#include "net/runtime.h"
#include "net/spawn.h"

namespace veilgate::doq {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

// The application error code a closing connection carries.
constexpr uint64_t kCloseCode = 1;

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
    server_->handleStream(conn, stream, std::move(data), FramingFor(conn.Alpn()));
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

Result<std::shared_ptr<Server>> Server::New(asio::io_context& loop, std::string_view listen,
                                            std::shared_ptr<quic::Credentials> cert, std::string upstream,
                                            bool allProtocols, Options options) {
  auto group = NewGroup(net::Loops(loop), listen, std::move(cert), std::move(upstream), allProtocols,
                        std::move(options));
  if (!group) return std::unexpected(std::move(group.error()));
  return std::move(group->front());
}

Result<std::vector<std::shared_ptr<Server>>> Server::NewGroup(const net::Loops& loops,
                                                              std::string_view listen,
                                                              std::shared_ptr<quic::Credentials> cert,
                                                              std::string upstream, bool allProtocols,
                                                              Options options) {
  options.quic.alpn = ALPNProtocols(allProtocols);
  auto listeners = quic::ServerEndpoint::OpenGroup(loops, listen, std::move(cert), options.quic);
  if (!listeners) return Wrap("could not start QUIC listener", std::move(listeners.error()));
  std::vector<std::shared_ptr<Server>> group;
  for (auto& listener : *listeners) group.push_back(around(std::move(listener), upstream, options));
  return group;
}

std::shared_ptr<Server> Server::around(std::shared_ptr<quic::ServerEndpoint> listener,
                                       const std::string& upstream, const Options& options) {
  std::shared_ptr<Server> s(new Server);
  s->Upstream = upstream;
  s->upstream_ = upstreamEndpoint(s->Upstream);
  s->options_ = options;
  s->Listener = std::move(listener);
  s->Listener->SetAcceptor([weak = std::weak_ptr<Server>(s)](const std::shared_ptr<quic::Connection>& conn) {
    if (auto server = weak.lock()) server->handleDoQSession(conn);
  });
  if (s->upstream_) {
    // The hop lives inside the server and calls it only while it lives.
    Server* raw = s.get();
    s->hop_ = std::make_shared<UDPHop>(
        s->Listener->Strand(), *s->upstream_, s->options_.upstreamTimeout,
        [raw](HopTicket& t, Result<std::span<uint8_t>> reply) {
          // Replies that arrive together leave together: one flush per
          // connection, one sendmmsg(2) for all, when the hop's read is done.
          if (!raw->batchOpen_) {
            raw->batchOpen_ = true;
            raw->Listener->BeginBatch();
          }
          raw->answer(t, std::move(reply));
        },
        [raw] {
          if (!raw->batchOpen_) return;
          raw->batchOpen_ = false;
          raw->Listener->EndBatch();
        });
  }
  return s;
}

asio::awaitable<void> Server::Listen() {
  auto self = shared_from_this();
  co_await asio::co_spawn(Listener->Strand(), Listener->Run(), asio::use_awaitable);
  // The sessions and the server hold each other until their connection
  // ends: with the socket gone every connection ends now, and nothing is
  // left waiting for a posted clean-up.
  Listener->Shutdown(kCloseCode);
  if (hop_) hop_->Close();
  sessions_.clear();
}

void Server::handleDoQSession(const std::shared_ptr<quic::Connection>& conn) {
  auto session = std::make_unique<Session>(shared_from_this());
  conn->SetEvents(session.get());
  sessions_[conn.get()] = std::move(session);
}

void Server::handleStream(quic::Connection& conn, int64_t stream, std::vector<uint8_t> data,
                          Framing framing) {
  // Too short, too long or badly framed: no reply, and the stream stays as
  // it is until its connection ends.
  auto query = QueryBytes(data, framing);
  if (!query) return;
  const PreparedQuery prepared = PrepareQuery(*query);
  if (prepared.keepalive) {
    (void)conn.Send(stream, {}, true);
    return;
  }
  sendUDPDNSMsg(conn.shared_from_this(), stream, query->first(prepared.size), framing);
}

void Server::sendUDPDNSMsg(const std::shared_ptr<quic::Connection>& conn, int64_t stream,
                           std::span<uint8_t> query, Framing framing) {
  HopTicket ticket{conn, stream, static_cast<uint8_t>(framing)};
  if (!hop_)
    return answer(ticket, Fail(fmt::format("upstream connect: dial udp {}: missing address", Upstream)));
  if (auto sent = hop_->Send(query, ticket); !sent) answer(ticket, std::unexpected(std::move(sent.error())));
}

void Server::answer(HopTicket& ticket, Result<std::span<uint8_t>> reply) {
  auto conn = std::static_pointer_cast<quic::Connection>(ticket.owner.lock());
  if (!conn || conn->IsClosed()) return;
  std::span<const uint8_t> message;
  if (reply) {
    auto msg = dns::wire::Message::Parse(*reply, {.allowTrailingBytes = true});
    if (msg) message = reply->first(msg->Size());
  }
  static constexpr std::array<uint8_t, dns::wire::kHeaderSize> kZeroHeader{};
  if (message.empty()) {
    metrics::DoQMetrics().upstreamErrors.Inc();
    message = kZeroHeader;
  }
  metrics::DoQMetrics().validQueries.Inc();
  (void)conn->Send(ticket.stream, FrameReply(message, static_cast<Framing>(ticket.tag)), true);
}

}  // namespace veilgate::doq
