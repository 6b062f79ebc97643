// Destination guards of the relays: the service's DNS server sends clients
// to the service itself, so a relay that forwarded blindly could be led to
// connect back to itself (a loop), or on a client's say-so to a loopback or
// private service on the host's side. These predicates tell such
// destinations, and the service's own diagnostic ports, apart. They read the
// settings (and the upstream resolver), never fail and log nothing. Both
// relays use them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string_view>

#include "conf/config.h"
#include "net/ip.h"
#include "service/service.h"

namespace veilgate::guard {

// True for loopback and private addresses (an IPv4-mapped address judged by
// the IPv4 inside it), for 0.0.0.0, for the configured public addresses
// (parsed afresh on every call) and for the outbound interface's addresses.
// Addresses compare as values: ::ffff:203.0.113.7 is not 203.0.113.7.
bool isSelf(const conf::Config& config, const net::IP& ip);

struct SelfCheck {
  std::optional<net::IP> ip;  // the address the destination stands for, when one was found
  bool self = false;
};

// The part of dstIsSelf that needs no lookup: an IP literal, or
// "localhost", judged at once; empty for any other name. The verdict
// depends on the address and the settings alone, so a caller may keep it
// for the same destination.
std::optional<SelfCheck> literalIsSelf(const conf::Config& config, std::string_view destination);

// Judges an HTTP Host value (a name or an IP literal, with or without a
// port): an IP literal directly, "localhost" in any letter case as
// 127.0.0.1, any other name by its address from the upstream resolver under
// Config.PreferredVersion. A name that does not resolve is not self.
// `destination` must stay valid until the operation completes.
boost::asio::awaitable<SelfCheck> dstIsSelf(const service::Service& service, std::string_view destination);

// True when `port` is, as text, the port of the profiling endpoint's or the
// metrics endpoint's bind address ("080" is not "80").
bool isManagementPort(const conf::Config& config, std::string_view port);

}  // namespace veilgate::guard
