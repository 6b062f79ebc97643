// Random (version 4) UUIDs, as names nobody else picks.
#pragma once

#include <string>

namespace veilgate::net {

// A random version 4 UUID in its 36-character text form, lower-case hex.
std::string RandomUUID();

}  // namespace veilgate::net
