// Pieces the DNS listeners share: reading a bind address, turning a socket
// address into the chain's Endpoint, error texts in the "listen udp
// 127.0.0.1:53: bind: address already in use" form. Asio inside: include
// from the listener sources only.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "acl/acl.h"
#include "base/error.h"
#include "log/logger.h"

namespace veilgate::dns::server {

inline constexpr auto use_nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

struct BindAddress {
  boost::asio::ip::address address;
  uint16_t port = 0;
  bool anyAddress = false;  // the host was empty: every address, both families
};

// "host:port" with an IP literal, a host name (resolved now, at start-up;
// IPv4 preferred) or an empty host; `network` names the listener in errors
// ("udp", "tcp").
Result<BindAddress> ParseBind(std::string_view bind, std::string_view network);

// The text of an error code, lower-cased at the start like the rest of a
// message: "address already in use".
std::string ErrorText(const boost::system::error_code& ec);

// "listen <network> <bind>: <op>: <error>".
Error ListenError(std::string_view network, std::string_view bind, std::string_view op,
                  const boost::system::error_code& ec);

// The client address as the chain sees it; an IPv4-mapped IPv6 address
// (a dual-stack socket's IPv4 client) as plain IPv4.
acl::Endpoint ToEndpoint(const boost::asio::ip::address& address, uint16_t port);

// Logs what escaped a listener's task (`what`: "DNS message task failed"),
// the completion of every co_spawn: a bare `detached` would swallow it.
void LogEscaped(const log::Logger& logger, std::string_view what, std::exception_ptr e);

// host:port, the host in brackets when it is IPv6.
std::string EndpointText(const boost::asio::ip::address& address, uint16_t port);

}  // namespace veilgate::dns::server
