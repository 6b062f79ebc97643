#include "doh/server.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "asio/use_nothrow.h"
#include "doh/connection.h"
#include "doh/exchange.h"
#include "doh/handler.h"
#include "doh/tls.h"
#include "net/dialer.h"
#include "net/error_text.h"
#include "net/ip.h"
#include "net/spawn.h"

namespace veilgate::doh {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

std::string peerText(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  return net::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

// A shortage the system recovers from: accepting pauses and goes on.
bool temporary(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted || ec.value() == ENFILE;
}

class ServerImpl final : public Server, public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(Config conf, asio::io_context& io, log::Logger logger, std::shared_ptr<Exchanger> x)
      : conf_(std::move(conf)),
        io_(io),
        log_(std::move(logger)),
        exchanger_(std::move(x)),
        handler_{conf_, *exchanger_} {}

  Result<std::vector<std::string>> Listen() override {
    listened_ = true;
    if (!conf_.Cert.empty() || !conf_.Key.empty()) {
      auto tls = MakeServerTLS(conf_);
      if (!tls) return report(tls.error());
      tls_ = *tls;
    }
    std::vector<std::string> bound;
    for (const std::string& address : conf_.Listen) {
      auto acceptor = bind(address);
      if (!acceptor) return report(acceptor.error());
      boost::system::error_code ec;
      auto ep = (*acceptor)->local_endpoint(ec);
      bound.push_back(net::JoinHostPort(ep.address().to_string(), std::to_string(ep.port())));
      acceptors_.push_back({address, std::move(*acceptor)});
    }
    return bound;
  }

  void Start(std::function<void(Status)> onEnd) override {
    if (!listened_) (void)Listen();
    auto state = std::make_shared<EndState>();
    state->onEnd = std::move(onEnd);
    state->left = acceptors_.size();
    if (listenError_) {
      finish(state, std::unexpected(*listenError_));
    } else if (acceptors_.empty()) {
      finish(state, Ok());
    }
    for (auto& a : acceptors_) {
      asio::co_spawn(io_, acceptLoop(a.acceptor, a.address),
                     [self = shared_from_this(), state](std::exception_ptr e, Status st) {
                       if (e) st = Fail("doh listener ended by an exception");
                       self->finish(state, std::move(st));
                     });
    }
  }

  void Close() override {
    std::lock_guard lock(closeMu_);
    for (auto& a : acceptors_) {
      asio::post(a.acceptor->get_executor(), [acc = a.acceptor] {
        boost::system::error_code ec;
        acc->close(ec);
      });
    }
  }

  const Config& Conf() const override { return conf_; }

 private:
  struct Bound {
    std::string address;
    std::shared_ptr<tcp::acceptor> acceptor;
  };
  struct EndState {
    std::function<void(Status)> onEnd;
    size_t left = 0;
    bool reported = false;
  };

  std::unexpected<Error> report(Error e) {
    log::WritePlain(e.Message());
    if (!listenError_) listenError_ = e;
    return std::unexpected(std::move(e));
  }

  // The first error is reported at once; success only once every listener ended.
  void finish(const std::shared_ptr<EndState>& s, Status st) {
    std::lock_guard lock(endMu_);
    if (s->left > 0 && st) --s->left;
    if (s->reported) return;
    if (!st || s->left == 0) {
      s->reported = true;
      if (s->onEnd) asio::post(io_, [f = std::move(s->onEnd), st = std::move(st)] { f(st); });
    }
  }

  Result<std::shared_ptr<tcp::acceptor>> bind(const std::string& address) {
    const std::string where = "listen tcp " + address;
    std::string why;
    auto hp = net::SplitHostPort(address, &why);
    if (!hp) return Fail(where + ": " + why);
    tcp::resolver resolver(io_);
    boost::system::error_code ec;
    tcp::endpoint ep;
    if (hp->host.empty()) {
      auto r = resolver.resolve("::", hp->port, tcp::resolver::passive | tcp::resolver::numeric_host, ec);
      if (ec || r.empty()) return Fail(where + ": unknown port");
      ep = r.begin()->endpoint();
    } else {
      auto r = resolver.resolve(hp->host, hp->port, tcp::resolver::passive, ec);
      if (ec || r.empty()) return Fail(fmt::format("{}: lookup {}: {}", where, hp->host, net::ErrorText(ec)));
      ep = r.begin()->endpoint();
    }
    auto acc = std::make_shared<tcp::acceptor>(io_);
    acc->open(ep.protocol(), ec);
    if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && ep.address().is_v6() && hp->host.empty()) acc->set_option(asio::ip::v6_only(false), ec);
    if (!ec) acc->bind(ep, ec);
    if (ec) return Fail(fmt::format("{}: bind: {}", where, net::ErrorText(ec)));
    acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail(fmt::format("{}: listen: {}", where, net::ErrorText(ec)));
    return acc;
  }

  asio::awaitable<Status> acceptLoop(std::shared_ptr<tcp::acceptor> acceptor, std::string address) {
    std::chrono::milliseconds backoff{0};
    asio::steady_timer pause(io_);
    for (;;) {
      auto [ec, sock] = co_await acceptor->async_accept(asio::make_strand(io_), use_nothrow);
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return Ok();
      if (ec && temporary(ec)) {
        backoff =
            std::min(std::max(backoff * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
        pause.expires_after(backoff);
        co_await pause.async_wait(use_nothrow);
        continue;
      }
      if (ec) {
        Error e(fmt::format("accept tcp {}: {}", address, net::ErrorText(ec)));
        log::WritePlain(e.Message());
        co_return std::unexpected(e);
      }
      backoff = std::chrono::milliseconds(0);
      auto ex = sock.get_executor();
      net::Spawn(ex, "doh connection", serveConnection(std::move(sock)), log_);
    }
  }

  asio::awaitable<void> serveConnection(tcp::socket sock) {
    // The server outlives its connections only if they hold it.
    auto self = shared_from_this();
    std::string remote = peerText(sock);
    boost::system::error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    if (!tls_) {
      PlainStream stream(std::move(sock));
      co_await ServeHTTP1(stream, handler_, std::move(remote));
      co_return;
    }
    TLSSocket stream(std::move(sock), tls_->native_handle());
    stream.expires_after(kHeaderTimeout);
    auto [hec] = co_await stream.async_handshake(use_nothrow);
    if (hec) co_return;
    stream.expires_never();
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(stream.native_handle(), &proto, &len);
    if (len == 2 && proto[0] == 'h' && proto[1] == '2')
      co_await ServeHTTP2(stream, handler_, std::move(remote));
    else
      co_await ServeHTTP1(stream, handler_, std::move(remote));
  }

  Config conf_;
  asio::io_context& io_;
  log::Logger log_;
  std::shared_ptr<Exchanger> exchanger_;
  Handler handler_;
  std::shared_ptr<ssl::context> tls_;
  std::vector<Bound> acceptors_;
  std::optional<Error> listenError_;
  bool listened_ = false;
  std::mutex closeMu_, endMu_;
};

// Hands out the server as a unique_ptr while connections keep it alive
// through shared_from_this: the unique_ptr owns one reference.
class ServerHandle final : public Server {
 public:
  explicit ServerHandle(std::shared_ptr<ServerImpl> impl) : impl_(std::move(impl)) {}
  ~ServerHandle() override { impl_->Close(); }
  Result<std::vector<std::string>> Listen() override { return impl_->Listen(); }
  void Start(std::function<void(Status)> onEnd) override { impl_->Start(std::move(onEnd)); }
  void Close() override { impl_->Close(); }
  const Config& Conf() const override { return impl_->Conf(); }

 private:
  std::shared_ptr<ServerImpl> impl_;
};

}  // namespace

Result<std::unique_ptr<Server>> NewServer(Config config, asio::io_context& io, const log::Logger& logger) {
  // An empty list leaves nothing to pick from: refused here rather than
  // failing every request.
  if (config.Upstream.empty()) return Fail("doh: no upstream DNS server configured");
  auto x = Exchanger::Make(config);
  if (!x) return std::unexpected(x.error());
  if (config.Tries == 0) config.Tries = 1;
  auto impl = std::make_shared<ServerImpl>(std::move(config), io, logger, std::move(*x));
  return std::unique_ptr<Server>(std::make_unique<ServerHandle>(std::move(impl)));
}

}  // namespace veilgate::doh
