// One TLS connection of the DNS-over-HTTPS upstream. It dials through the
// resolver's dialer, lets ALPN pick the protocol, and then carries queries:
// over HTTP/2 as concurrent streams of one nghttp2 client session, over
// HTTP/1.1 one request at a time (keep-alive). Everything that touches the
// connection runs on its strand; the resolver reaches it only through
// Exchange (co_spawned onto that strand), Close and the atomic getters.
//
// Internal to the HTTPS transport: included by upstream_https*.cc only.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dns/upstream_https.h"
#include "net/ip.h"

struct nghttp2_session;

namespace veilgate::net {
class Dialer;
}

namespace veilgate::dns {

using DoHClock = std::chrono::steady_clock;

// What all connections of one resolver share. Immutable once built.
struct DoHTarget {
  HTTPSEndpoint endpoint;
  std::string dialAddress;  // "host:port" handed to the dialer
  std::string serverName;   // SNI and the name the certificate must carry
  bool skipVerify = false;
  std::shared_ptr<net::Dialer> dialer;
  std::optional<net::IP> localAddr;  // only when the resolver made its own dialer
  std::chrono::nanoseconds connectTimeout{0};
  std::shared_ptr<boost::asio::ssl::context> tls;
};

struct DoHReply {
  unsigned status = 0;
  std::vector<uint8_t> body;
};

// The outcome of one request on one connection. `connectionLost` marks a
// failure caused by the connection going away (or refusing the stream on
// shutdown) rather than by this request: a fresh connection may succeed.
struct DoHExchange {
  Result<DoHReply> reply;
  bool connectionLost = false;
};

enum class DoHProtocol : uint8_t { Unknown, H2, H1 };

// A read or write on the connection failed: "connection closed by server"
// when the server went away, else "<op>: <reason>".
Error DoHConnectionError(std::string_view op, const boost::system::error_code& ec);

struct DoHH1State;
struct DoHH1StateDeleter {
  void operator()(DoHH1State* s) const;
};

class DoHConn : public std::enable_shared_from_this<DoHConn> {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  DoHConn(const boost::asio::any_io_executor& ex, std::shared_ptr<const DoHTarget> target);
  ~DoHConn();
  DoHConn(const DoHConn&) = delete;
  DoHConn& operator=(const DoHConn&) = delete;

  const Strand& Executor() const { return strand_; }

  // Dials and serves in the background until the connection ends.
  void Start();

  // Sends one query and waits for its answer until `deadline`. Must run on
  // Executor(). `query` must stay valid until it completes. Never throws.
  boost::asio::awaitable<DoHExchange> Exchange(std::span<const uint8_t> query, DoHClock::time_point deadline);

  // Ends the connection from any thread; queries still on it fail.
  void Close();

  // False once the connection ended or the server announced its end (GOAWAY):
  // new queries belong on another connection.
  bool Usable() const { return usable_.load(std::memory_order_acquire); }
  DoHProtocol Protocol() const { return protocol_.load(std::memory_order_acquire); }

  // Queries handed to this connection and not yet finished; the resolver
  // keeps it to spread HTTP/1.1 queries over its connections.
  std::atomic<int> load{0};

 private:
  // One query on this connection; lives in the frame of its Exchange.
  struct Pending;
  // An intrusive list: a query moves between lists without allocating.
  struct PendingList {
    Pending* head = nullptr;
    Pending* tail = nullptr;
    bool Empty() const { return head == nullptr; }
    void PushBack(Pending* p);
    Pending* PopFront();
    void Remove(Pending* p);
  };
  struct Pending {
    Pending(const Strand& ex, std::span<const uint8_t> query) : wake(ex), body(query) {}
    ~Pending() {
      if (list) list->Remove(this);
    }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    boost::asio::steady_timer wake;  // expires at the deadline; cancelled when done
    std::span<const uint8_t> body;
    size_t sent = 0;  // HTTP/2: body bytes handed to nghttp2
    int32_t streamId = -1;
    unsigned status = 0;
    bool complete = false;  // HTTP/2: the response ended (END_STREAM)
    bool tooLarge = false;
    std::vector<uint8_t> response;
    bool done = false;
    std::optional<DoHExchange> outcome;
    Pending* prev = nullptr;
    Pending* next = nullptr;
    PendingList* list = nullptr;
  };
  enum class State : uint8_t { Connecting, Open, Closed };

  boost::asio::awaitable<void> run();
  boost::asio::awaitable<Status> open();
  void finish(Pending* p, DoHExchange outcome);
  void closeWith(const Error& reason, bool lost);
  void abandon(Pending* p);
  void wakeWorker();

  // HTTP/2 (upstream_https_h2.cc).
  Status startH2();
  boost::asio::awaitable<void> readH2();
  boost::asio::awaitable<void> writeH2(std::shared_ptr<DoHConn> self);
  void submitH2(Pending* p);
  void abandonH2(Pending* p);
  void endH2Session();
  struct H2Callbacks;

  // HTTP/1.1 (upstream_https_h1.cc).
  boost::asio::awaitable<void> serveH1();

  Strand strand_;
  std::shared_ptr<const DoHTarget> target_;
  std::atomic<bool> usable_{true};
  std::atomic<DoHProtocol> protocol_{DoHProtocol::Unknown};
  State state_ = State::Connecting;
  Error closeReason_;
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> stream_;
  boost::asio::steady_timer wake_;  // never expires; cancel() wakes the writer / request loop
  PendingList waiting_;             // not yet on the wire
  PendingList active_;              // on the wire: HTTP/2 streams, or the one HTTP/1.1 request
  nghttp2_session* session_ = nullptr;
  std::vector<uint8_t> readBuf_;
  std::vector<uint8_t> writeBuf_;
  std::unique_ptr<DoHH1State, DoHH1StateDeleter> h1_;
};

}  // namespace veilgate::dns
