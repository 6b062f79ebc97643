// The DNS-over-HTTPS resolver: RFC 8484 POST of each query, ID 0 on the wire
// so that identical queries look identical to HTTP caches, the caller's ID
// put back into the answer. Queries share connections: every query rides
// the one HTTP/2 connection while the server speaks h2; over HTTP/1.1 they
// spread over a few keep-alive connections, one request at a time on each.
// A query whose connection went away before its answer is sent once more
// on a fresh connection.
#include "dns/upstream_https.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <charconv>
#include <exception>
#include <mutex>

#include "base/quote.h"
#include "dns/resolver.h"
#include "dns/upstream_https_conn.h"
#include "dns/upstream_udp.h"
#include "dns/wire/message.h"
#include "net/dialer.h"

namespace veilgate::dns {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

namespace {

// HTTP/1.1 carries one query at a time per connection; past this many
// connections queries queue on the least busy one.
constexpr size_t kMaxH1Connections = 4;

// ALPN protocol list in wire form: h2 preferred, HTTP/1.1 as the fallback.
constexpr unsigned char kALPN[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

Result<std::shared_ptr<ssl::context>> newTLSContext(bool skipVerify) {
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1)
      return Fail("tls: cannot require TLS 1.2");
    if (SSL_CTX_set_alpn_protos(ctx->native_handle(), kALPN, sizeof kALPN) != 0)
      return Fail("tls: cannot set ALPN");
    if (!skipVerify) ctx->set_default_verify_paths();  // honours SSL_CERT_FILE and SSL_CERT_DIR
    return ctx;
  } catch (const boost::system::system_error& e) {
    return Failf("tls: {}", e.code().message());
  }
}

// Ends a query's share of its connection's load, however the query ends.
struct LoadRelease {
  DoHConn* conn;
  ~LoadRelease() { conn->load.fetch_sub(1, std::memory_order_relaxed); }
};

class HTTPSResolver final : public Resolver {
 public:
  HTTPSResolver(std::shared_ptr<const DoHTarget> target, std::chrono::nanoseconds timeout,
                uint16_t ednsPayload)
      : target_(std::move(target)), timeout_(timeout), ednsPayload_(ednsPayload) {}

  ~HTTPSResolver() override {
    std::lock_guard lock(mu_);
    for (auto& conn : conns_) conn->Close();
  }

  asio::awaitable<Result<std::vector<uint8_t>>> Resolve(std::span<const uint8_t> query) override {
    PreparedQuery prepared;
    if (Status st = prepared.Prepare(query, ednsPayload_); !st)
      co_return Wrap(String(), std::move(st.error()));
    prepared.SetWireID(0);
    const std::span<const uint8_t> wireQuery = prepared.Bytes();
    const auto deadline = DoHClock::now() + timeout_;
    const asio::any_io_executor ex = co_await asio::this_coro::executor;

    DoHExchange exchange;
    try {
      // A connection lost under the query gets it sent once more, on a new one.
      for (int attempt = 0; attempt < 2; ++attempt) {
        std::shared_ptr<DoHConn> conn = pick(ex);
        LoadRelease release{conn.get()};
        exchange = co_await asio::co_spawn(conn->Executor(), conn->Exchange(wireQuery, deadline),
                                           asio::use_awaitable);
        if (exchange.reply || !exchange.connectionLost) break;
      }
    } catch (const std::exception& e) {
      co_return Failf("{}: {}", String(), e.what());
    }
    if (!exchange.reply) co_return Wrap(String(), std::move(exchange.reply.error()));

    DoHReply& reply = *exchange.reply;
    if (reply.status != 200) co_return Failf("{}: unexpected HTTP status {}", String(), reply.status);
    auto response = wire::Message::Parse(reply.body);
    if (!response) co_return Wrap(String() + ": invalid response", std::move(response.error()));
    if (Status st = prepared.Matches(*response); !st)
      co_return Wrap(String() + ": invalid response", std::move(st.error()));
    PutMessageID(reply.body, prepared.CallerID());
    co_return std::move(reply.body);
  }

  std::string String() const override { return target_->endpoint.uri; }

 private:
  // The connection for the next query: the HTTP/2 one while the server
  // speaks h2 (or the one still being opened when that is not known yet),
  // else an idle HTTP/1.1 one, a new one while there are few, or the least
  // busy. Connections that ended or got a GOAWAY are dropped here.
  std::shared_ptr<DoHConn> pick(const asio::any_io_executor& ex) {
    std::lock_guard lock(mu_);
    std::erase_if(conns_, [](const std::shared_ptr<DoHConn>& c) { return !c->Usable(); });
    std::shared_ptr<DoHConn> chosen;
    for (const auto& c : conns_) {
      if (c->Protocol() == DoHProtocol::H2) {
        chosen = c;
        http1_ = false;
        break;
      }
      if (c->Protocol() == DoHProtocol::H1) http1_ = true;
    }
    if (!chosen && !http1_) {
      for (const auto& c : conns_)
        if (c->Protocol() == DoHProtocol::Unknown) chosen = c;
    }
    if (!chosen && http1_) {
      for (const auto& c : conns_)
        if (!chosen || c->load.load(std::memory_order_relaxed) < chosen->load.load(std::memory_order_relaxed))
          chosen = c;
      if (chosen && chosen->load.load(std::memory_order_relaxed) > 0 && conns_.size() < kMaxH1Connections)
        chosen = nullptr;
    }
    if (!chosen) {
      chosen = std::make_shared<DoHConn>(ex, target_);
      chosen->Start();
      conns_.push_back(chosen);
    }
    chosen->load.fetch_add(1, std::memory_order_relaxed);
    return chosen;
  }

  const std::shared_ptr<const DoHTarget> target_;
  const std::chrono::nanoseconds timeout_;
  const uint16_t ednsPayload_;
  std::mutex mu_;
  std::vector<std::shared_ptr<DoHConn>> conns_;
  bool http1_ = false;  // the server chose HTTP/1.1 on a connection still open
};

}  // namespace

Result<HTTPSEndpoint> ParseHTTPSEndpoint(std::string_view uri) {
  auto invalid = [&](std::string_view why) { return Failf("invalid DoH URI {}: {}", Quote(uri), why); };
  constexpr std::string_view kScheme = "https://";
  if (!startsWithNoCase(uri, kScheme)) return invalid("scheme must be https");
  std::string_view rest = uri.substr(kScheme.size());
  rest = rest.substr(0, rest.find('#'));
  const size_t authorityEnd = std::min(rest.find('/'), rest.find('?'));
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view target = authorityEnd == std::string_view::npos ? "" : rest.substr(authorityEnd);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);

  HTTPSEndpoint ep;
  ep.uri = std::string(uri);
  ep.authority = std::string(authority);
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return invalid("missing ']' in host");
    std::string_view after = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!after.empty()) {
      if (after[0] != ':') return invalid("unexpected text after ']'");
      port = after.substr(1);
    }
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return invalid("missing host");
  unsigned portNumber = 443;  // also for "host:" (RFC 3986 allows the empty port)
  if (!port.empty()) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
    if (ec != std::errc() || end != port.data() + port.size() || portNumber == 0 || portNumber > 65535)
      return invalid(fmt::format("invalid port {}", Quote(port)));
  }
  ep.host = std::string(host);
  ep.port = std::to_string(portNumber);
  if (target.empty() || target.starts_with('?'))
    ep.target = std::string(kDefaultDoHPath) + std::string(target);
  else
    ep.target = std::string(target);
  return ep;
}

Result<std::shared_ptr<Resolver>> NewHTTPSResolver(const UpstreamOptions& options) {
  auto endpoint = ParseHTTPSEndpoint(options.endpoint);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  auto tls = newTLSContext(options.skipVerify);
  if (!tls) return std::unexpected(std::move(tls.error()));

  auto target = std::make_shared<DoHTarget>();
  target->serverName = options.tlsServerName.empty() ? endpoint->host : options.tlsServerName;
  const std::string dialHost = options.bootstrap ? options.bootstrap->String() : endpoint->host;
  target->dialAddress = net::JoinHostPort(dialHost, endpoint->port);
  target->endpoint = std::move(*endpoint);
  target->skipVerify = options.skipVerify;
  target->dialer = options.dialer;
  if (!target->dialer) {
    // Without a dialer of the caller's, connections leave from sourceAddr.
    target->dialer = std::make_shared<net::DirectDialer>();
    target->localAddr = options.sourceAddr;
  }
  const std::chrono::nanoseconds timeout =
      options.timeout > std::chrono::nanoseconds::zero() ? options.timeout : kDefaultDoHTimeout;
  target->connectTimeout = timeout;
  target->tls = std::move(*tls);
  return std::make_shared<HTTPSResolver>(std::move(target), timeout, options.ednsPayload);
}

}  // namespace veilgate::dns
