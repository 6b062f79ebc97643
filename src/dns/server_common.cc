/*
 * Rebuilds a peer's address from its raw bytes, so an IPv4 client has one form whichever socket
 * family it used.
 */
#include "dns/server_common.h"

#include "net/ip.h"

namespace veilgate::dns::server {

namespace asio = boost::asio;

acl::Endpoint ToEndpoint(const asio::ip::address& address, uint16_t port) {
  acl::Endpoint e;
  e.port = port;
  if (address.is_v4()) {
    e.ip = net::IP::V4(address.to_v4().to_bytes());
  } else {
    const auto v6 = address.to_v6();
    // is_v4() is false for a mapped address, so it lands here; only the last 4 of its 16 bytes are
    // kept.
    if (v6.is_v4_mapped())
      e.ip = net::IP::V4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes());
    else
      e.ip = net::IP::V6(v6.to_bytes());
  }
  return e;
}

}  // namespace veilgate::dns::server
