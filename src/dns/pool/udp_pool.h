// Upstream DNS queries over UDP from a small set of connected sockets per
// event loop, instead of a socket per query.
//
// Each socket gets a random source port from the kernel (bound to port 0,
// then connected, so the kernel drops datagrams from anyone but the
// upstream). Many queries share one socket, each under its own random
// 16-bit ID, distinct among the queries waiting on that socket. A datagram
// ends a wait only when it is a response with that ID and the same first
// question; any other datagram is dropped and its socket retired at once
// (the waiting queries keep waiting there until their deadlines, new ones
// go to a fresh socket). Sockets are also retired after a number of queries
// and after an age, so the source port keeps changing. Once warm a query
// costs no allocation in the pool besides the response it returns.
//
// Every query in flight is counted against net::UpstreamQueryGate; past its
// cap, or with every socket of the loop full, a query fails at once.
//
// Two ways in: Exchange, a coroutine that returns a copy of the response,
// and Start, for the DNS listener's hot path, which runs no coroutine and
// hands the response to a callback while it still sits in the loop's read
// buffer; Start's deadlines share one timer per loop.
//
// System calls are what a query costs most, so they are shared: the queries
// a loop adds in one turn leave together when the turn's work is done (one
// sendmmsg(2) per socket), and responses are read many at a time
// (recvmmsg(2)).
//
// A coroutine header (boost::asio::awaitable); the sockets and their
// bookkeeping stay in udp_pool.cc.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "dns/pool/prepared_query.h"
#include "dns/wire/message.h"
#include "net/ip.h"

namespace veilgate::dns {

struct UDPPoolOptions {
  // Local address the sockets are bound to (port 0 still); unset: any.
  std::optional<net::IP> source;
  // A socket takes no new query after this many, or once this old.
  uint32_t rotateQueries = 256;
  std::chrono::steady_clock::duration rotateAge = std::chrono::seconds(10);
  // Sockets of one event loop, retired ones still draining included.
  size_t maxSockets = 32;
};

// What the pool did so far, summed over its loops. Read it while no loop
// runs a query (tests, diagnostics after a run).
struct UDPPoolStats {
  uint64_t opened = 0;      // sockets opened
  uint64_t retired = 0;     // sockets retired (rotation or mismatch)
  uint64_t mismatched = 0;  // datagrams that answered no waiting query
  size_t open = 0;          // sockets open now
};

// A query sent by UDPPool::Start: the caller's object (pooled per-message
// state, usually), which stays where it is from Start until Done has run.
class PooledQuery {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~PooledQuery() = default;

  // What goes on the wire (Build or Prepare it before Start); the pool sets
  // its ID.
  PreparedQuery query;

  // Runs exactly once, on the loop that started the query, with the
  // response, or with the error: "i/o timeout" (Timeout), "read: <reason>"
  // (an ICMP error), "write: <reason>", or "operation canceled" (Canceled:
  // the loop shut down). The response is parsed and checked against the
  // query, its bytes (Wire()) carry the caller's ID, and it is valid only
  // during the call. Done must not start another query before it returns.
  virtual void Done(Result<const wire::Message*> response) = 0;

  // The pool's bookkeeping while the query waits.
  struct Links {
    PooledQuery* prev = nullptr;  // the loop's queries in order of deadline
    PooledQuery* next = nullptr;
    Clock::time_point deadline{};
    void* socket = nullptr;
    bool listed = false;  // on the deadline list (Start's queries)
    bool queued = false;  // added in this turn of the loop, not sent yet
  } links;
};

class UDPPool {
 public:
  explicit UDPPool(UDPPoolOptions options = {});
  ~UDPPool();
  UDPPool(const UDPPool&) = delete;
  UDPPool& operator=(const UDPPool&) = delete;

  // Sends `query` (a DNS message with a question; any ID) to ip:port and
  // waits up to `timeout` for its response. The wire carries a fresh random
  // ID; the response comes back with the caller's. `ednsPayload` other than
  // 0 is written into the query's OPT record (added when missing). The
  // response is returned as it came otherwise (a truncated one included).
  // Errors: "i/o timeout" (Timeout), "operation canceled" (Canceled),
  // "read: <reason>" when the socket reports one (an ICMP refusal),
  // "too many upstream queries in flight", and socket set-up failures.
  // The pool must outlive the call; any loop may call it.
  boost::asio::awaitable<Result<std::vector<uint8_t>>> Exchange(const net::IP& ip, uint16_t port,
                                                                std::span<const uint8_t> query,
                                                                std::chrono::steady_clock::duration timeout,
                                                                uint16_t ednsPayload = 0);

  // Sends q.query to ip:port from the loop of `ex` (the caller's own) and
  // returns at once; q.Done follows within `timeout`. A query that cannot be
  // started (the in-flight cap, socket set-up) fails here, and Done is then
  // never called; one the kernel refuses to send, later in the same turn of
  // the loop, ends with Done and its "write: <reason>".
  Status Start(const boost::asio::any_io_executor& ex, const net::IP& ip, uint16_t port, PooledQuery& q,
               std::chrono::steady_clock::duration timeout);

  UDPPoolStats Stats() const;

 private:
  struct Shards;  // the sockets of each event loop (udp_pool.cc)
  UDPPoolOptions options_;
  std::unique_ptr<Shards> shards_;
};

}  // namespace veilgate::dns
