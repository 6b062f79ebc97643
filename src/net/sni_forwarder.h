// A TCP forwarder that routes TLS connections by server name, without
// terminating TLS: it reads the ClientHello, picks the route whose name
// equals the one the client sent, byte for byte, connects to that route's
// target, hands it the bytes already read and relays both ways until both
// sides have closed. A connection whose name matches no route is closed.
//
// The forwarder is bound once to its address and keeps that socket for its
// whole life, so the port it reports is the port it serves on.
//
// A coroutine header: it includes Asio, so only the lists that run a
// forwarder and its tests include it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "log/logger.h"

namespace boost::asio {
class io_context;
}

namespace veilgate::net {

// Connecting to a route's target, name lookup included.
inline constexpr std::chrono::seconds kForwardConnectTimeout{10};
// Reading the whole ClientHello of a connection.
inline constexpr std::chrono::seconds kForwardHelloTimeout{10};

struct ForwardRoute {
  std::string name;    // the server name, compared exactly (case, trailing dot)
  std::string target;  // "host:port"; host names go to the system's resolver
};

class SNIForwarder {
 public:
  explicit SNIForwarder(log::Logger logger);
  ~SNIForwarder();
  SNIForwarder(const SNIForwarder&) = delete;
  SNIForwarder& operator=(const SNIForwarder&) = delete;

  // Adds a route; when two routes carry the same name, the first added wins.
  // Routes are fixed once Run has started.
  void AddRoute(std::string name, std::string target);
  const std::vector<ForwardRoute>& Routes() const;

  // Binds and listens on bindAddress, an IP literal with a port ("127.0.0.1:0"
  // lets the system choose the port), with its sockets served by io. Returns
  // the port listened on. Call once, before Run.
  Result<uint16_t> Listen(boost::asio::io_context& io, std::string_view bindAddress);

  // Accepts and forwards until the listener is closed by Close (success);
  // accept failures (out of descriptors, say) pause the loop and it goes on.
  // Errors only when called without Listen or twice. Each connection runs on a strand of its own
  // and outlives neither the io_context nor the forwarder's routes: the
  // forwarder must outlive the io_context's work.
  boost::asio::awaitable<Status> Run();

  // Closes the listener; Run then returns. Connections already relayed go on.
  void Close();

  // Connections accepted, and those handed to a target, since Listen.
  uint64_t AcceptedForTest() const;
  uint64_t ForwardedForTest() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace veilgate::net
