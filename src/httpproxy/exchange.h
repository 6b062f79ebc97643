// The request handler of the HTTP relay and what it shares with the
// connection loop in relay.cc: the listener's state, one client
// connection, and the deadlines of one request. Internal to httpproxy.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "guard/guards.h"
#include "httpproxy/byte_pool.h"
#include "httpproxy/gzip.h"
#include "httpproxy/headers.h"
#include "httpproxy/pool.h"
#include "log/logger.h"
#include "net/ip.h"
#include "service/service.h"

namespace veilgate::httpproxy {

using Clock = std::chrono::steady_clock;

// Server limits: the whole request within kReadTimeout of the start of its
// reading; the response written within kWriteTimeout of the end of the
// request headers; a kept-alive connection waits kIdleTimeout for its next
// request.
inline constexpr std::chrono::seconds kReadTimeout{10};
inline constexpr std::chrono::seconds kWriteTimeout{10};
inline constexpr std::chrono::seconds kIdleTimeout{60};
inline constexpr size_t kMaxHeaderBytes = 1 << 20;
// What a destination may send as response headers.
inline constexpr size_t kMaxResponseHeaderBytes = 10 << 20;
// Bodies move through pieces of this size in both directions; the read
// buffers are kept at least this large for the same reason.
inline constexpr size_t kBodyChunk = 32 * 1024;

// Shared by every request of one listener, read-only after start.
struct ListenerState {
  const service::Service& service;
  log::Logger log;
  std::shared_ptr<ConnPool> pool;
};

// The texts one request builds: the header sent to the destination, the
// header written back, and the destination's fields passed back. Taken from
// the thread's spares when a request is forwarded and given back between
// requests, so an idle kept-alive connection holds none of them and a new
// connection's request finds them grown already instead of growing its own.
struct RequestTexts {
  std::string requestHeader;
  std::string responseHeader;
  ResponseFields responseFields;
};

class PooledTexts {
 public:
  PooledTexts() = default;
  PooledTexts(const PooledTexts&) = delete;
  PooledTexts& operator=(const PooledTexts&) = delete;
  ~PooledTexts();  // frees them: the thread's spares may be gone by then

  RequestTexts& Get();
  // Back to the thread's spares; texts grown unusually large are freed.
  void Release();

 private:
  std::unique_ptr<RequestTexts> texts_;
};

// One client connection. Its buffers are held while a request is handled
// and given back to the thread's pool while it waits for the next one
// (ReleaseIdle), so an idle kept-alive connection pins no buffer and a
// request finds its buffers in the pool, not the allocator.
//
// Time limits are one deadline per connection, moved phase by phase (idle,
// reading the request, writing the response) and enforced by a watchdog
// that closes the client socket and the destination socket in use when the
// deadline passes; the operations then fail and report "i/o timeout". No
// timer is armed per read or write.
struct ClientConn : std::enable_shared_from_this<ClientConn> {
  explicit ClientConn(boost::asio::ip::tcp::socket s)
      : socket(std::move(s)),
        watchdog(socket.get_executor()),
        buffer(kMaxHeaderBytes + 64 * 1024),
        upstreamBuffer(kMaxResponseHeaderBytes + 64 * 1024) {}

  // Starts the watchdog; it ends with Finish().
  void StartWatchdog();
  // From now on the connection ends at `d`.
  void SetDeadline(Clock::time_point d);
  bool Expired() const { return timedOut || Clock::now() >= deadline; }
  // Closes the client socket and stops the watchdog.
  void Finish();
  // The text of a failed operation on either socket: "i/o timeout" once the
  // deadline has closed them.
  std::string FailureText(const boost::system::error_code& ec) const;
  // Between requests: gives the buffers back (keeping bytes the client has
  // already sent of its next request) and drops what one request grew.
  void ReleaseIdle();
  // The watchdog's timer fired or was moved.
  void OnWatchdog();

  boost::asio::ip::tcp::socket socket;
  boost::asio::steady_timer watchdog;
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point armedAt = Clock::time_point::max();  // when the watchdog's timer wakes
  bool timedOut = false;
  bool finished = false;
  boost::asio::ip::tcp::socket* upstream = nullptr;  // the destination connection in use

  PooledFlatBuffer buffer;  // bytes read from the client, not yet parsed
  // The first bytes of a kept-alive connection's next request, read while
  // no pooled buffer is held; a usual request head fits.
  std::array<char, 1024> firstBytes;
  net::IP ip;         // the client's address
  uint16_t port = 0;  // the client's port
  // The client's "ip:port", for the messages that name it.
  std::string RemoteText() const { return net::JoinHostPort(ip.String(), std::to_string(port)); }
  PooledFlatBuffer upstreamBuffer;
  PooledBlock scratch;              // 2 * kBodyChunk while a request is forwarded
  std::array<char, 24> sizeLine;    // a chunk's size line while it is written
  PooledTexts texts;                // while a request is forwarded
  std::optional<GzipDecoder> gzip;  // while a decoded response is written

  // The destination connection the last request used, kept for this
  // client's next request to the same destination (`keptKey`, the dialled
  // address): a client that keeps its connection open keeps its own way to
  // the destination, and the shared pool's limits apply only to connections
  // handed back when the client leaves or turns to another destination.
  std::optional<boost::asio::ip::tcp::socket> kept;
  std::string keptKey;
  Clock::time_point keptSince;  // when the last response on `kept` ended

  // The dialled address ("ip:port") of the last request, with the Host value
  // and the guard's address it was made from.
  std::string dialAddr;
  std::string dialFor;
  net::IP dialIP;

  // The destination guard's verdict on the last address literal a request
  // named (`checkedHost`, the Host value), kept for the next ones.
  std::string checkedHost;
  guard::SelfCheck checked;
};

struct RequestTimes {
  Clock::time_point readDeadline;   // the request body must have arrived
  Clock::time_point writeDeadline;  // the response must have been written
};

// The destination as the request names it.
struct RequestLine {
  std::string host;    // the Host value as received ("shop.example:8080")
  std::string target;  // path and query sent to the destination
};

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// Relays one request whose header `parser` has read. Returns whether the
// client connection may carry another request.
boost::asio::awaitable<bool> HandleRequest(const ListenerState& listener, ClientConn& client,
                                           RequestParser& parser, const RequestLine& line,
                                           const RequestTimes& times);

// The text of a failed network or HTTP operation, as the relay's messages
// write it ("EOF", "i/o timeout", "connection refused").
std::string ErrorCodeText(const boost::system::error_code& ec);

}  // namespace veilgate::httpproxy
