// The plain-HTTP relay: an HTTP/1.1 server per listen address that takes
// each request's Host header as its destination, asks the access-control
// chain, refuses the service itself and local addresses, and sends a
// reduced copy of the request to the destination over pooled connections
// made by the service's dialer. Status, a fixed set of response headers and the
// body (decoded when the relay itself asked for gzip) come back streamed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "log/logger.h"
#include "net/runtime.h"
#include "service/service.h"

namespace veilgate::httpproxy {

// Start-up's call, once per Config.BindHTTPListeners entry: starts serving
// `bindAddress` with one socket per loop and returns. Failing to listen is
// fatal ("failed to start http server" with the error); the accept loop
// itself never ends on an accept error. `service` must outlive the loops' work.
void RunHTTP(const net::Loops& loops, const service::Service& service, std::string bindAddress,
             const log::Logger& logger);

// RunHTTP without the fatal ending: logs "starting http server", listens on
// `bindAddress` ("host:port"; an empty host means every address) and serves
// on the loops, each of which one thread runs (as the Runtime's do): a
// connection's tasks share no strand. Returns the port it listens on, or why
// it cannot listen.
Result<uint16_t> StartHTTPServer(const net::Loops& loops, const service::Service& service,
                                 std::string bindAddress, const log::Logger& logger);

}  // namespace veilgate::httpproxy
