/*
 * Gives a test its own uniquely named directory, deleted with the object.
 */
#include "temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace veilgate::support {

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp fills in the X's inside the buffer, so pattern holds the real name afterwards; on
  // failure path_ stays empty, which Ok() reports and the destructor checks.
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Write(std::string_view name, std::string_view content) const {
  const std::string target = File(name);
  const std::string temp = target + ".tmp";
  {
    // The inner block closes the stream, flushing its buffer, before the rename exposes the file
    // under its final name.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  std::error_code ignored;
  std::filesystem::rename(temp, target, ignored);
  return target;
}

std::string TempDir::Read(std::string_view name) const { return ReadText(File(name)); }

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace veilgate::support
