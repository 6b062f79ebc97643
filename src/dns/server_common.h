// Pieces the DNS listeners share on top of the listener module: turning a
// socket address into the chain's Endpoint. Asio inside: include from the
// listener sources only.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>

#include "acl/acl.h"
#include "net/dialer.h"
#include "net/error_text.h"
#include "net/listener.h"

namespace veilgate::dns::server {

using net::ErrorText;

// The client address as the chain sees it; an IPv4-mapped IPv6 address
// (a dual-stack socket's IPv4 client) as plain IPv4.
acl::Endpoint ToEndpoint(const boost::asio::ip::address& address, uint16_t port);

}  // namespace veilgate::dns::server
