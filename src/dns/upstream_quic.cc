#include "dns/upstream_quic.h"

#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "dns/upstream_udp.h"
#include "doq/client.h"
#include "net/dialer.h"

namespace veilgate::dns {
namespace {

namespace asio = boost::asio;

class QUICResolver final : public Resolver {
 public:
  explicit QUICResolver(UpstreamOptions options) : options_(std::move(options)) {}

  asio::awaitable<Result<std::vector<uint8_t>>> Resolve(std::span<const uint8_t> query) override {
    PreparedQuery q;
    if (auto st = q.Prepare(query, options_.ednsPayload); !st)
      co_return Wrap(String(), std::move(st.error()));
    // RFC 9250 section 4.2.1: the ID is 0 on the wire; streams tell queries apart.
    q.SetWireID(0);
    auto client = this->client(co_await asio::this_coro::executor);
    if (!client) co_return Wrap(String(), std::move(client.error()));
    auto reply = co_await (*client)->Exchange(q.Bytes());
    if (!reply) co_return Wrap(String(), std::move(reply.error()));
    auto msg = wire::Message::Parse(*reply, {.allowTrailingBytes = true});
    if (!msg) co_return Wrap(String() + ": invalid response", std::move(msg.error()));
    if (auto st = q.Matches(*msg); !st) co_return Wrap(String(), std::move(st.error()));
    // The query went out with ID 0, but the caller matches on the ID it chose, so that one is
    // written over the answer's first.
    PutMessageID(*reply, q.CallerID());
    co_return reply;
  }

  std::string String() const override { return "quic://" + options_.endpoint; }

 private:
  // Made on the first query, on that query's executor: the resolver is built
  // before the event loop is known to it.
  Result<std::shared_ptr<doq::Client>> client(asio::any_io_executor ex) {
    // Queries may run on several threads; the lock lets just one of them make the client. client_
    // is set only on success, so after a failed New the next query tries again.
    std::lock_guard lock(mu_);
    if (client_) return client_;
    doq::ClientOptions o;
    o.endpoint = options_.endpoint;
    o.serverName = options_.tlsServerName;
    if (options_.sourceAddr) o.source = net::ToAsioAddress(*options_.sourceAddr);
    o.skipVerify = options_.skipVerify;
    o.alpn = {"doq"};
    // A zero or negative timeout selects the default: 5 s, passed on as 5000 ms.
    o.timeout = options_.timeout.count() > 0
                    ? std::chrono::duration_cast<std::chrono::milliseconds>(options_.timeout)
                    : std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultQUICTimeout);
    auto c = doq::Client::New(std::move(ex), std::move(o));
    if (!c) return std::unexpected(std::move(c.error()));
    client_ = std::move(*c);
    return client_;
  }

  UpstreamOptions options_;
  std::mutex mu_;
  std::shared_ptr<doq::Client> client_;
};

}  // namespace

// Refuses only an empty endpoint. The client is not made yet, so whatever doq::Client::New rejects
// shows up as the error of a query.
Result<std::shared_ptr<Resolver>> NewQUICResolver(const UpstreamOptions& options) {
  if (options.endpoint.empty()) return Fail("quic upstream: missing address");
  return std::make_shared<QUICResolver>(options);
}

}  // namespace veilgate::dns
