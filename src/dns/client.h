// The upstream resolver together with the Config it serves: one query of a
// name and type to the upstream (PerformExternalAQuery), and the address of
// a name under an IP-version preference with CNAME chasing (lookupDomain),
// as the DNS question handler, the relays and the destination guards use
// them. NewDNSClient builds one from an upstream URI; NewDNSClientFromConfig
// is the start-up step whose client goes into the service record.
//
// A coroutine header: the queries are boost::asio::awaitable operations.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/url/url_view.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "conf/config.h"
#include "dns/resolver.h"
#include "dns/wire/message.h"
#include "dns/wire/record.h"
#include "log/logger.h"
#include "net/ip.h"

namespace veilgate::net {
class Dialer;
}

namespace veilgate::dns {

// EDNS0 UDP payload size of every query DNSClient builds; the plain UDP and
// TCP transports write their own 1300 over it.
inline constexpr uint16_t kQueryEdnsPayload = 1232;
// What the plain UDP and TCP upstreams write into every query.
inline constexpr uint16_t kPlainEdnsPayload = 1300;
// CNAME hops a lookup follows: the query at depth 0 plus ten more.
inline constexpr int kMaxCNAMEDepth = 10;

// The answer section of one upstream response. It owns the response bytes
// and shows the records in place, so reading them allocates nothing; Owned()
// copies them out for what outlives the answer. Move-only: the views point
// into the bytes it holds.
class Answer {
 public:
  Answer() = default;
  Answer(Answer&&) noexcept = default;
  Answer& operator=(Answer&&) noexcept = default;
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;

  // Takes a whole response message; fails when it does not parse.
  static Result<Answer> FromResponse(std::vector<uint8_t> response);

  // The answer records in their order (possibly none).
  wire::RecordRange Records() const;
  size_t size() const { return msg_ ? msg_->Head().ancount : 0; }
  bool empty() const { return size() == 0; }
  std::optional<wire::RecordView> First() const;
  std::vector<wire::Record> Owned() const;

  // The whole response, for callers that want more than the answer section.
  const std::optional<wire::Message>& Response() const { return msg_; }

 private:
  std::vector<uint8_t> bytes_;
  std::optional<wire::Message> msg_;  // views into bytes_, whose heap block a move keeps
};

class DNSClient {
 public:
  std::shared_ptr<::veilgate::dns::Resolver> Resolver;
  const conf::Config* C = nullptr;

  // One query to the upstream: `name` (made fully qualified), `type`, class
  // IN, a fresh random ID, RD, and an EDNS0 OPT record (payload 1232, DO
  // set, no options). Returns the answer section as it came, possibly empty:
  // the response code and the other sections are not looked at. `name` must
  // stay valid until the operation completes.
  boost::asio::awaitable<Result<Answer>> PerformExternalAQuery(std::string_view name, uint16_t type) const;

  // One address of `name` under the preference text (Config.PreferredVersion,
  // read by ParseIPVersion): IPv4 then IPv6 for Any and IPv4, IPv6 then IPv4
  // for IPv6, one family only for the "only" settings. When both run and
  // both fail, the second error is returned.
  boost::asio::awaitable<Result<net::IP>> lookupDomain(std::string_view name,
                                                       std::string_view preference) const;

  // One IPv4 (IPv6) address of `name` from the first answer record,
  // following a CNAME there by a new query one level deeper, up to
  // kMaxCNAMEDepth.
  boost::asio::awaitable<Result<net::IP>> lookupDomain4WithDepth(std::string_view name, int depth) const;
  boost::asio::awaitable<Result<net::IP>> lookupDomain6WithDepth(std::string_view name, int depth) const;

 private:
  boost::asio::awaitable<Result<net::IP>> lookupWithDepth(std::string_view name, int depth, bool v6) const;
};

// How an upstream URI is served: the transport and what it is given.
enum class UpstreamTransport { UDP, TCP, TLS, HTTPS, QUIC };

struct UpstreamPlan {
  UpstreamTransport transport = UpstreamTransport::UDP;
  UpstreamOptions options;
};

// Reads the upstream URI (scheme in any letter case) and the proxy URI
// (empty: direct) into the transport and its settings, without creating
// anything: the endpoint, the TLS server name, the bootstrap address, the
// source address from pickSrcAddr, the dialer from getDialerFromProxyURL,
// the EDNS payload and the time-out.
Result<UpstreamPlan> PlanUpstream(const conf::Config& config, std::string_view upstreamURI, bool skipVerify,
                                  std::string_view proxyURI);

// PlanUpstream, then the transport's resolver. `skipVerify` turns the
// certificate check off for "https" and "quic" only.
Result<DNSClient> NewDNSClient(const conf::Config& config, std::string_view upstreamURI, bool skipVerify,
                               std::string_view proxyURI);

// The dialer every upstream connection goes through: a direct one, or a
// SOCKS5 one when the proxy URI is given and has a host (its scheme is not
// looked at), with the URI's user name and password, the default handshake
// limit on TCP and a 5-second limit on each UDP exchange. Never fails.
std::shared_ptr<net::Dialer> getDialerFromProxyURL(const std::optional<boost::urls::url_view>& proxy);

// Start-up: builds the client from Config.UpstreamDNS, through
// Config.UpstreamSOCKS5 when Config.UpstreamDNSOverSocks5 is set, falling
// back to a direct client when that fails.
Result<std::shared_ptr<DNSClient>> NewDNSClientFromConfig(const conf::Config& config,
                                                          const log::Logger& logger);

// The well-known encrypted resolvers reachable without a lookup of their
// name: the address pair for a URI host part written exactly as a key.
struct BootstrapAddrs {
  net::IP v4;
  net::IP v6;
};
std::optional<BootstrapAddrs> LookupBootstrap(std::string_view hostPart);

}  // namespace veilgate::dns
