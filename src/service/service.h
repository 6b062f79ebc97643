// The live objects of one running service, built by start-up around the
// settings and handed to every listener: the access-control chain, the
// upstream resolver, the outbound dialer and the six request counters.
// The settings stay in conf::Config, complete and read-only before the
// event loops start; this record is filled before the first listener starts
// and read only afterwards (the counters count, the lists reload inside).
#pragma once

#include <memory>
#include <vector>

#include "conf/config.h"

namespace veilgate::metrics {
class Counter;
}
namespace veilgate::acl {
class ACL;
}
namespace veilgate::dns {
class DNSClient;
}
namespace veilgate::net {
class Dialer;
}

namespace veilgate::service {

struct Service {
  const conf::Config& Config;
  // The enabled access-control lists, in priority order.
  std::vector<std::shared_ptr<acl::ACL>> ACL;
  std::shared_ptr<dns::DNSClient> DNSClient;
  std::shared_ptr<net::Dialer> Dialer;
  metrics::Counter* ReceivedHTTP = nullptr;
  metrics::Counter* ProxiedHTTP = nullptr;
  metrics::Counter* ReceivedHTTPS = nullptr;
  metrics::Counter* ProxiedHTTPS = nullptr;
  metrics::Counter* ReceivedDNS = nullptr;
  metrics::Counter* ProxiedDNS = nullptr;
};

}  // namespace veilgate::service
