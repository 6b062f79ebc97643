// The copy loop of a relayed connection: once the ClientHello has gone to the
// origin, the relay no longer looks at the bytes. Messages (handshake
// flights, requests, answers) go through a pooled buffer, read and written
// on; bulk is moved socket to socket inside the kernel with splice(2)
// through a pipe lent from the loop's pool while bytes are in flight. Where
// the kernel cannot splice (or no pipe can be had), bulk goes through the
// buffer too. A connection waiting on its peers holds neither.
//
// Shared by the HTTPS relay and the SNI forwarder. A coroutine header: it
// includes Asio, so only the relays and their tests include it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>

namespace veilgate::net {

struct RelayResult {
  uint64_t clientToOrigin = 0;  // bytes delivered to the origin
  uint64_t originToClient = 0;  // bytes delivered to the client
  bool spliced = false;         // neither direction had to copy bulk for want of splice(2)
};

// Copies in both directions until each has ended: a direction ends when its
// source reports end of stream or an error, or writing to the other side
// fails. The end of one direction is not passed on (no half-close): the
// other keeps copying until its own source ends. No idle limit applies.
// Both sockets are closed on return. allowSplice=false forces the buffered
// copy (for tests and measurements). Both sockets must be served by the
// executor the caller runs on (a strand per connection, or a loop that one
// thread runs).
// The same without a coroutine: the relay runs on the sockets' executor by
// itself, owning both sockets, and calls `done` (when given) once both
// directions have ended and the sockets are closed. A connection waiting on
// its peers then costs its sockets, a small state and one read or wait per
// direction.
using RelayDone = std::move_only_function<void(RelayResult)>;
void StartRelay(boost::asio::ip::tcp::socket client, boost::asio::ip::tcp::socket origin,
                bool allowSplice = true, RelayDone done = {});

// Sockets given to Relay are moved into the relay; they are left closed.
boost::asio::awaitable<RelayResult> Relay(boost::asio::ip::tcp::socket& client,
                                          boost::asio::ip::tcp::socket& origin, bool allowSplice = true);

// How many relay directions ran each way since the process started.
struct RelayModeCounts {
  uint64_t spliced = 0;
  uint64_t buffered = 0;
};
RelayModeCounts RelayModeCountsForTest();

}  // namespace veilgate::net
