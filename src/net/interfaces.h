// The network interfaces of this machine, as start-up reads them to pick
// the source addresses of outbound connections.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace veilgate::net {

// Success when an interface of that name exists; the error reads like
// "route ip+net: no such network interface".
Status FindInterface(const std::string& name);

// The addresses of one interface as "address/prefix" texts, in the order
// the system lists them. IPv4 addresses with a label ("eth0:1") belong to
// their interface too.
Result<std::vector<std::string>> InterfaceAddresses(const std::string& name);

}  // namespace veilgate::net
