#include "dns/server_common.h"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

#include "base/quote.h"
#include "net/ip.h"

namespace veilgate::dns::server {
namespace {

namespace asio = boost::asio;

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// A host name through the system resolver: the first IPv4 address, else the
// first IPv6 one. Start-up only, so blocking is fine.
Result<asio::ip::address> lookupHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0)
    return Failf("lookup {}: {}", host, lowerFirst(::gai_strerror(rc)));
  std::optional<asio::ip::address> v4, v6;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && !v4) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      v4 = asio::ip::address_v4(b);
    } else if (ai->ai_family == AF_INET6 && !v6) {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
      v6 = asio::ip::address_v6(b);
    }
  }
  ::freeaddrinfo(list);
  if (v4) return *v4;
  if (v6) return *v6;
  return Failf("lookup {}: no suitable address found", host);
}

}  // namespace

Result<BindAddress> ParseBind(std::string_view bind, std::string_view network) {
  std::string why;
  auto hp = net::SplitHostPort(bind, &why);
  if (!hp) return Failf("listen {}: {}", network, why);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (hp->port.empty() || ec != std::errc() || end != hp->port.data() + hp->port.size() || port > 65535)
    return Failf("listen {} {}: invalid port {}", network, bind, Quote(hp->port));

  BindAddress out;
  out.port = static_cast<uint16_t>(port);
  if (hp->host.empty()) {
    out.anyAddress = true;
    out.address = asio::ip::address_v6::any();
    return out;
  }
  boost::system::error_code perr;
  auto literal = asio::ip::make_address(hp->host, perr);
  if (!perr) {
    out.address = literal;
    return out;
  }
  auto looked = lookupHost(hp->host);
  if (!looked) return Wrap(fmt::format("listen {} {}", network, bind), std::move(looked.error()));
  out.address = *looked;
  return out;
}

std::string ErrorText(const boost::system::error_code& ec) { return lowerFirst(ec.message()); }

Error ListenError(std::string_view network, std::string_view bind, std::string_view op,
                  const boost::system::error_code& ec) {
  return Error(fmt::format("listen {} {}: {}: {}", network, bind, op, ErrorText(ec)));
}

acl::Endpoint ToEndpoint(const asio::ip::address& address, uint16_t port) {
  acl::Endpoint e;
  e.port = port;
  if (address.is_v4()) {
    e.ip = net::IP::V4(address.to_v4().to_bytes());
  } else {
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped())
      e.ip = net::IP::V4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes());
    else
      e.ip = net::IP::V6(v6.to_bytes());
  }
  return e;
}

void LogEscaped(const log::Logger& logger, std::string_view what, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    VG_ERROR(logger, what, log::kv("error", ex.what()));
  } catch (...) {
    VG_ERROR(logger, what);
  }
}

std::string EndpointText(const asio::ip::address& address, uint16_t port) {
  return net::JoinHostPort(address.to_string(), std::to_string(port));
}

}  // namespace veilgate::dns::server
