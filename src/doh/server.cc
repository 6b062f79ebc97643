/*
 * Turns a configuration into listening sockets, accept loops and one coroutine per connection,
 * which speaks HTTP/1.1 or HTTP/2 to a shared handler. Control runs from NewServer to Listen,
 * which prepares TLS and binds, then to Start, which hands the sockets to the accept loops; an
 * accepted socket goes on to serveConnection. Start needs what Listen leaves behind, so it calls
 * Listen itself when the caller has not. The listeners' ends meet in one shared EndState, which
 * reports once.
 */
#include "doh/server.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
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
#include "net/listener.h"
#include "net/spawn.h"

namespace veilgate::doh {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

// Gives an empty text when the peer's address can no longer be read, so serving goes on without
// it.
std::string peerText(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  return net::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

class ServerImpl final : public Server, public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(Config conf, net::Loops loops, log::Logger logger, std::shared_ptr<Exchanger> x)
      : conf_(std::move(conf)),
        loops_(std::move(loops)),
        log_(std::move(logger)),
        exchanger_(std::move(x)),
        handler_{conf_, *exchanger_} {}

  Result<std::vector<std::string>> Listen() override {
    // Set before anything can fail: after a failed Listen, Start does not bind again but reports
    // the kept listenError_.
    listened_ = true;
    // Either path alone turns TLS on, so a half-filled pair does not fall back to plain HTTP. This
    // precedes binding, so a TLS setup error leaves no socket open.
    if (!conf_.Cert.empty() || !conf_.Key.empty()) {
      auto tls = MakeServerTLS(conf_);
      if (!tls) return report(tls.error());
      tls_ = *tls;
    }
    // Set on the listener, no-delay is inherited by every accepted socket.
    const net::ListenOptions options{.perLoop = true, .tune = [](int fd) {
                                       const int on = 1;
                                       ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                                     }};
    std::vector<std::string> bound;
    for (const std::string& address : conf_.Listen) {
      auto acceptors = net::OpenTCP(loops_, address, "tcp", options);
      if (!acceptors) return report(acceptors.error());
      // One text per address, though each loop has its own socket: two addresses on four loops
      // give two texts and eight entries in bound_.
      bound.push_back(net::LocalText(acceptors->front().acceptor));
      for (net::BoundTCP& a : *acceptors) bound_.push_back(std::move(a));
    }
    return bound;
  }

  void Start(std::function<void(Status)> onEnd) override {
    if (!listened_) (void)Listen();
    auto state = std::make_shared<EndState>();
    state->onEnd = std::move(onEnd);
    // Counts sockets, not addresses, and must be read before bound_ is moved away.
    state->left = bound_.size();
    // After an error, the listeners that did bind still go on to serve below.
    if (listenError_) {
      finish(state, std::unexpected(*listenError_));
    } else if (bound_.empty()) {
      finish(state, Ok());
    }
    if (bound_.empty()) return;
    auto self = shared_from_this();
    auto accepting = net::StartAccepting(
        std::move(bound_), log_, "doh accept",
        [self](tcp::socket sock) {
          // Taken before the socket is moved, so the connection's coroutine runs on the socket's
          // own executor.
          auto ex = sock.get_executor();
          net::Spawn(ex, "doh connection", self->serveConnection(std::move(sock)), self->log_);
        },
        nullptr, [self, state] { self->finish(state, Ok()); }, net::AcceptOn::Loop);
    bound_.clear();
    // A Close that came before this point found no accepting_ and could only set closed_, so its
    // work is done here. The lock leaves no gap between storing accepting_ and testing the flag.
    std::lock_guard lock(closeMu_);
    accepting_ = std::move(accepting);
    if (closed_) accepting_->Close();
  }

  void Close() override {
    std::lock_guard lock(closeMu_);
    closed_ = true;
    if (accepting_) accepting_->Close();
  }

  const Config& Conf() const override { return conf_; }

 private:
  struct EndState {
    std::function<void(Status)> onEnd;
    size_t left = 0;
    bool reported = false;
  };

  // Keeps the first error for Start and returns it in a form that converts to any Result.
  std::unexpected<Error> report(Error e) {
    log::WritePlain(e.Message());
    if (!listenError_) listenError_ = e;
    return std::unexpected(std::move(e));
  }

  // The first error is reported at once; success only once every listener ended.
  void finish(const std::shared_ptr<EndState>& s, Status st) {
    std::lock_guard lock(endMu_);
    // With two listeners, left goes 2, 1, 0 and the last call reports. With nothing bound it
    // starts at 0, so the first call reports.
    if (s->left > 0 && st) --s->left;
    if (s->reported) return;
    if (!st || s->left == 0) {
      s->reported = true;
      // Posted rather than called, so onEnd runs neither under endMu_ nor inside Start.
      if (s->onEnd) asio::post(loops_[0], [f = std::move(s->onEnd), st = std::move(st)] { f(st); });
    }
  }

  asio::awaitable<void> serveConnection(tcp::socket sock) {
    // The server outlives its connections only if they hold it.
    auto self = shared_from_this();
    // Read now, because the socket is moved into a stream below.
    std::string remote = peerText(sock);
    if (!tls_) {
      PlainStream stream(std::move(sock));
      co_await ServeHTTP1(stream, handler_, std::move(remote));
      co_return;
    }
    TLSSocket stream(std::move(sock), tls_->native_handle());
    // One deadline covers the whole handshake; it is lifted afterwards so that it cannot cut off
    // the requests that follow.
    stream.expires_after(kHeaderTimeout);
    auto [hec] = co_await stream.async_handshake(use_nothrow);
    if (hec) co_return;
    stream.expires_never();
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(stream.native_handle(), &proto, &len);
    // Without a negotiated protocol len is 0 and HTTP/1.1 is used. The bytes are not
    // NUL-terminated, so the length is tested first.
    if (len == 2 && proto[0] == 'h' && proto[1] == '2')
      co_await ServeHTTP2(stream, handler_, std::move(remote));
    else
      co_await ServeHTTP1(stream, handler_, std::move(remote));
  }

  Config conf_;
  net::Loops loops_;
  log::Logger log_;
  std::shared_ptr<Exchanger> exchanger_;
  // Built from conf_ and *exchanger_, so it must stay declared after both: members are initialised
  // in declaration order.
  Handler handler_;
  std::shared_ptr<ssl::context> tls_;
  std::vector<net::BoundTCP> bound_;  // until Start hands them to the accept loops
  std::shared_ptr<net::Accepting> accepting_;
  std::optional<Error> listenError_;
  bool listened_ = false;
  bool closed_ = false;
  // closeMu_ guards accepting_ and closed_; endMu_ guards the EndState.
  std::mutex closeMu_, endMu_;
};

// Hands out the server as a unique_ptr while connections keep it alive
// through shared_from_this: the unique_ptr owns one reference.
class ServerHandle final : public Server {
 public:
  explicit ServerHandle(std::shared_ptr<ServerImpl> impl) : impl_(std::move(impl)) {}
  // Open connections hold their own reference to the ServerImpl and outlast this handle.
  ~ServerHandle() override { impl_->Close(); }
  Result<std::vector<std::string>> Listen() override { return impl_->Listen(); }
  void Start(std::function<void(Status)> onEnd) override { impl_->Start(std::move(onEnd)); }
  void Close() override { impl_->Close(); }
  const Config& Conf() const override { return impl_->Conf(); }

 private:
  std::shared_ptr<ServerImpl> impl_;
};

}  // namespace

Result<std::unique_ptr<Server>> NewServer(Config config, const net::Loops& loops, const log::Logger& logger) {
  // An empty list leaves nothing to pick from: refused here rather than
  // failing every request.
  if (config.Upstream.empty()) return Fail("doh: no upstream DNS server configured");
  auto x = Exchanger::Make(config);
  if (!x) return std::unexpected(x.error());
  if (config.Tries == 0) config.Tries = 1;
  auto impl = std::make_shared<ServerImpl>(std::move(config), loops, logger, std::move(*x));
  return std::unique_ptr<Server>(std::make_unique<ServerHandle>(std::move(impl)));
}

}  // namespace veilgate::doh
