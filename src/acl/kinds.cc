/*
 * Binds registry numbers 0 to 3 to the CIDR, domain, GeoIP and override lists, each created here
 * and passed on as a shared pointer.
 */
#include "acl/kinds.h"

#include <memory>

#include "acl/acl.h"
#include "acl/cidr.h"
#include "acl/domain.h"
#include "acl/geoip.h"
#include "acl/override.h"

namespace veilgate::acl {

void RegisterBuiltinKinds() {
  RegisterKind(0, std::make_shared<CIDRList>());
  RegisterKind(1, std::make_shared<DomainList>());
  RegisterKind(2, std::make_shared<GeoIPList>());
  RegisterKind(3, std::make_shared<OverrideList>());
}

}  // namespace veilgate::acl
