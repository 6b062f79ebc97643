// Small builders for configuration trees in tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "conf/layers.h"
#include "conf/tree.h"
#include "conf/tree_node.h"

namespace veilgate::conf::testing {

// A tree of one YAML document alone, without the default layer.
inline Tree YAMLTree(std::string_view document) {
  auto node = ParseYAMLLayer(document);
  EXPECT_TRUE(node.has_value()) << (node ? "" : node.error().Message());
  return Tree(std::make_shared<const Node>(node ? std::move(*node) : Node::OfMap()));
}

// A NULL-terminated environment block over the given entries.
class Environment {
 public:
  explicit Environment(std::vector<std::string> entries) : entries_(std::move(entries)) {
    for (auto& e : entries_) pointers_.push_back(e.data());
    pointers_.push_back(nullptr);
  }
  char** Block() { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

}  // namespace veilgate::conf::testing
