// The override list: TLS connections for chosen server names go to a fixed
// destination instead of the origin that DNS names. Each rule maps a server
// name to a target host:port. For a name with a rule the list decides
// "Override" and points the destination at an SNI-routing forwarder it runs
// on loopback; the forwarder reads the server name again and relays the
// untouched TLS stream to the rule's target.
//
// DNS over HTTPS rides on the same road: with "doh_sni" set, the list starts
// the DoH server on loopback with a certificate for that name and adds a
// rule routing the name to it; the DoH server asks the service's own UDP
// DNS listener.
//
// Both the forwarder and the DoH server are bound once, on a loopback port
// the system chooses, before ConfigAndStart returns, and serve on an event
// loop the list owns until the list is destroyed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "acl/acl.h"

namespace veilgate::acl {

class OverrideList final : public ACL {
 public:
  OverrideList();
  ~OverrideList() override;

  // Fails only when the DoH server cannot be set up (created, bound, or its
  // certificate pair loaded). Call once.
  Status ConfigAndStart(const log::Logger& logger, const conf::Tree& tree) override;
  Status Decide(ConnInfo& info) override;
  std::string_view Name() const override { return "override"; }
  uint64_t Priority() const override { return priority_; }
  // The forwarder and the DoH server run until the list is destroyed.
  void Stop() override {}

  // Fixed once ConfigAndStart has returned.
  const std::map<std::string, std::string>& Rules() const { return rules_; }
  uint16_t DohPort() const { return dohPort_; }
  uint16_t ForwarderPort() const { return forwarderPort_; }
  const std::string& TLSCert() const { return tlsCert_; }
  const std::string& TLSKey() const { return tlsKey_; }

 private:
  struct Runtime;  // the event loop, the forwarder and the DoH server

  Status startDoH(const std::string& dohName, const std::string& bindDNSOverUDP);
  void startProxy();

  uint64_t priority_ = 0;
  std::map<std::string, std::string> rules_;
  // The rule names without a trailing dot: what Decide compares against.
  std::set<std::string, std::less<>> names_;
  uint16_t dohPort_ = 0;
  uint16_t forwarderPort_ = 0;
  std::string tlsCert_;
  std::string tlsKey_;
  log::Logger logger_;
  std::unique_ptr<Runtime> runtime_;
};

}  // namespace veilgate::acl
