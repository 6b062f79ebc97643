// Where the service writes its temporary files (the self-signed pair, the
// profiles, the override list's working files): $TMPDIR when it is set and
// not empty, /tmp otherwise.
#pragma once

#include <string>

namespace veilgate {

std::string TempDirectory();

}  // namespace veilgate
