/*
 * Reads the environment afresh on each call; creates no directory.
 */
#include "base/tmpdir.h"

#include <cstdlib>

namespace veilgate {

std::string TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

}  // namespace veilgate
