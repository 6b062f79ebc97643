// The configuration tree: nested maps of lower-case keys built from three
// layers (the embedded default document, the --config YAML file, VEILGATE_
// environment variables) and read through six value kinds. Every read of a
// missing, null or unconvertible value yields the kind's zero value; nothing
// here reports a bad value.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace veilgate::conf {

struct Node;  // defined in tree_node.h; YAML stays out of this header

class Tree {
 public:
  Tree();  // an empty map
  explicit Tree(std::shared_ptr<const Node> root);

  // The sub-tree at a dotted path ("acl.domain"); empty when missing or not a map.
  Tree Sub(std::string_view path) const;
  bool Has(std::string_view path) const;

  std::string Text(std::string_view path) const;
  bool Bool(std::string_view path) const;
  int64_t Int(std::string_view path) const;
  std::chrono::nanoseconds Duration(std::string_view path) const;
  std::vector<std::string> List(std::string_view path) const;
  std::map<std::string, std::string> Map(std::string_view path) const;

  const Node& Root() const { return *root_; }

 private:
  std::shared_ptr<const Node> root_;
};

// The embedded default document, byte for byte as --defaultconfig prints it.
std::string_view DefaultDocument();

// Builds the tree from the three layers. configPath may be empty. envp is a
// NULL-terminated environment block (environ). Fails when the file cannot be
// read or is not a YAML mapping. A failure to read the environment is logged
// at warn level by the caller's logger and does not fail the build.
Result<Tree> BuildTree(std::string_view configPath, char** envp);

// Parses Go-style durations ("1h0m0s", "1.5h", "-5m", "300ms"); nullopt on error.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);
// The same form back: 15m0s, 1h0m0s, 1.5s, 300ms, 0s.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace veilgate::conf
