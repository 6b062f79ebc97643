// A scratch folder under the temporary directory, removed with everything in
// it when the object goes.
#pragma once

#include <string>
#include <string_view>

namespace veilgate::support {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "vg-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool Ok() const { return !path_.empty(); }
  const std::string& Path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }
  std::string operator/(std::string_view name) const { return File(name); }

  // Writes the file whole under a temporary name and renames it into place,
  // so a reader running meanwhile sees either the old or the new content.
  // Returns the file's path.
  std::string Write(std::string_view name, std::string_view content) const;
  std::string Read(std::string_view name) const;

 private:
  std::string path_;
};

// The whole content of a file; empty when it cannot be read.
std::string ReadText(const std::string& path);

}  // namespace veilgate::support
