// The DoH server: DNS over HTTPS in the RFC 8484 wire format and the JSON
// form, forwarding every question to its configured upstream DNS servers.
//
//   boost::asio::io_context io;                  // or a net::Runtime's loops
//   doh::Config c = doh::NewDefaultConfig();
//   c.Listen = {"127.0.0.1:0"};                  // port 0: the system chooses
//   c.Upstream = {"udp:127.0.0.1:53"};
//   c.Cert = certPath; c.Key = keyPath;          // both empty: plain HTTP
//   auto server = doh::NewServer(c, io, logger);  // fails only if LocalAddr does not resolve
//   auto bound = (*server)->Listen();             // binds now, keeps the sockets: {"127.0.0.1:41234"}
//   (*server)->Start([](Status end) { ... });      // serves on io until the server ends
//   io.run();
//
// Binding is its own synchronous step so that a caller that needs the port
// (the override list's forwarder routes to it) binds once and reads it back:
// finding a free port, closing it and binding it again later would let
// another process take the port in between.
//
// Every loop given to NewServer gets a listening socket of its own per
// address (SO_REUSEPORT), and a connection and its upstream exchanges run on
// the loop that accepted it, with no strand: each loop must be run by one
// thread. The Server must outlive the loops' work (destroy it after the
// loops have stopped, or call Close and let the handlers drain first).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "doh/config.h"
#include "log/logger.h"
#include "net/runtime.h"

namespace veilgate::doh {

class Server {
 public:
  virtual ~Server() = default;

  // Binds every address of Config.Listen, in order, and keeps the sockets;
  // returns the bound addresses as "host:port" texts (the real port when 0
  // was asked for). Also loads what the listeners need at start: the
  // certificate pair (when Cert or Key is set) and, with TLSClientAuth, the
  // CA file. Errors, each also written as a plain log line:
  //   "listen tcp 127.0.0.1:8053: address already in use" and the like;
  //   "TLS client authentication requires both tls_client_auth and
  //    tls_client_auth_ca, exiting." and "Reading certificate for client
  //    authentication has failed: ..." - the caller is expected to end the
  //    process on these two, as a misconfiguration it cannot serve with.
  // When an address fails, the ones bound before it stay bound (Start
  // serves them) and the error is returned. Call at most once.
  virtual Result<std::vector<std::string>> Listen() = 0;

  // Serves every bound listener (calling Listen first if the caller has
  // not). Returns at once; `onEnd` is called exactly once, on the
  // io_context: with the first listener error as soon as one happens (the
  // other listeners keep serving), or with success once every listener has
  // ended without one (after Close). A Listen error is reported the same
  // way when Start did the binding.
  virtual void Start(std::function<void(Status)> onEnd) = 0;

  // Stops accepting: closes the listening sockets. Connections already open
  // finish their requests. Safe to call from any thread.
  virtual void Close() = 0;

  virtual const Config& Conf() const = 0;
};

// Builds a server from `config` on `loops` (one io_context will do). Fails only when LocalAddr is set
// and does not resolve as a "host:port". Log lines carry the logger's
// fields; the messages that are the server's own text lines go to the plain
// line logger (log::WritePlain).
Result<std::unique_ptr<Server>> NewServer(Config config, const net::Loops& loops, const log::Logger& logger);

}  // namespace veilgate::doh
