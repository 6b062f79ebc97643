// Where the repository is, for fixtures and scripts the tests read.
#pragma once

#include <cstdlib>
#include <string>

namespace veilgate::support {

// ctest sets VG_SOURCE_DIR; run by hand from the repository, "." serves.
inline std::string SourceDir() {
  const char* dir = std::getenv("VG_SOURCE_DIR");
  return dir != nullptr && *dir != 0 ? dir : ".";
}

}  // namespace veilgate::support
