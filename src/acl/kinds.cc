#include "acl/kinds.h"

#include <memory>

#include "acl/acl.h"
#include "acl/cidr.h"
#include "acl/domain.h"
#include "acl/geoip.h"

namespace veilgate::acl {

void RegisterBuiltinKinds() {
  RegisterKind(0, std::make_shared<CIDRList>());
  RegisterKind(1, std::make_shared<DomainList>());
  RegisterKind(2, std::make_shared<GeoIPList>());
  // Position 3 is the override list's; it registers here once it exists.
}

}  // namespace veilgate::acl
