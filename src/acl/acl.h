// The access-control chain: every DNS question, TLS connection and HTTP
// request is walked through the enabled lists in priority order; each list
// may write a decision into the request's ConnInfo and the last value written
// is what the caller acts on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "conf/tree.h"
#include "log/logger.h"
#include "net/ip.h"

namespace veilgate::acl {

// Decision texts, compared exactly. An empty view means "no list decided".
using Decision = std::string_view;
inline constexpr Decision kAccept = "Accept";
inline constexpr Decision kReject = "Reject";
inline constexpr Decision kOriginIP = "OriginIP";
inline constexpr Decision kProxyIP = "ProxyIP";
inline constexpr Decision kOverride = "Override";

// An IP address with a port, printable as host:port (IPv6 in brackets).
struct Endpoint {
  net::IP ip;
  uint16_t port = 0;
  std::string String() const;
};

// What the chain is told about one question or connection. Owned by the one
// task handling it; Domain views the caller's bytes for the duration of the walk.
struct ConnInfo {
  Endpoint SrcIP;
  Endpoint DstIP;  // empty (invalid ip) until a list sets a destination
  std::string_view Domain;
  std::string_view Decision;  // one of the k* texts above, or empty

  // Rendered for the debug field "conn".
  std::string String() const;
};

class ACL {
 public:
  virtual ~ACL() = default;
  // Reads the list's own keys ("acl.<name>.*") from the whole tree, keeps the
  // logger, starts background loading, and returns without waiting for it.
  virtual Status ConfigAndStart(const log::Logger& logger, const conf::Tree& tree) = 0;
  // May write Decision (and DstIP); fails only when the record cannot be examined.
  virtual Status Decide(ConnInfo& info) = 0;
  virtual std::string_view Name() const = 0;
  virtual uint64_t Priority() const = 0;
  // Ends background work and returns once it has ended.
  virtual void Stop() = 0;
};

using Chain = std::vector<std::shared_ptr<ACL>>;

// The process-wide registry, in the fixed order cidr, domain, geoip, override.
// A kind registers itself at program initialisation with its position.
void RegisterKind(int position, std::shared_ptr<ACL> instance);
const Chain& Registry();
void ResetRegistryForTest(Chain entries);

// Starts every enabled registry entry (acl.<name>.enabled) and returns them
// sorted by priority (stable; unsigned comparison). On the first failure
// returns the entries started so far, unsorted, with the error.
struct StartResult {
  Chain chain;
  std::optional<Error> error;
};
StartResult StartACLs(const log::Logger& logger, const conf::Tree& tree);

// Walks the chain; an empty chain decides "Accept". The first error stops the walk.
Status MakeDecision(ConnInfo& info, const Chain& chain);

}  // namespace veilgate::acl
