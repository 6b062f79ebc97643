// The plain-HTTP relay: an HTTP/1.1 server per listen address that takes
// each request's Host header as its destination, asks the access-control
// chain, refuses the service itself and local addresses, and sends a
// reduced copy of the request to the destination over pooled connections
// made by Config.Dialer. Status, a fixed set of response headers and the
// body (decoded when the relay itself asked for gzip) come back streamed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "base/error.h"
#include "conf/config.h"
#include "log/logger.h"

namespace veilgate::httpproxy {

// Start-up's call, once per Config.BindHTTPListeners entry: starts serving
// `bindAddress` on `io` and returns. Failing to listen, or a later end of
// the server, is fatal ("failed to start http server" with the error).
// `config` must outlive `io`'s work.
void RunHTTP(boost::asio::io_context& io, const conf::Config& config, std::string bindAddress,
             const log::Logger& logger);

// RunHTTP without the fatal ending: logs "starting http server", listens on
// `bindAddress` ("host:port"; an empty host means every address) and serves
// on `io`. Returns the port it listens on, or why it cannot listen.
// `onServeEnd`, when given, is called with the error that ends a server
// that had started.
Result<uint16_t> StartHTTPServer(boost::asio::io_context& io, const conf::Config& config, std::string bindAddress,
                                 const log::Logger& logger,
                                 std::function<void(const Error&)> onServeEnd = nullptr);

}  // namespace veilgate::httpproxy
