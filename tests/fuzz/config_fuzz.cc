// Feeds arbitrary bytes to the configuration loader as the --config file
// layer, over the embedded defaults and a fixed environment, then reads
// every key of the result through each of the six value kinds. Nothing may
// crash, hang or read out of bounds, whatever the document holds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "conf/layers.h"
#include "conf/tree.h"
#include "conf/tree_node.h"

namespace {

using veilgate::conf::Node;
using veilgate::conf::Tree;

void readEveryKind(const Tree& tree, const std::string& path) {
  (void)tree.Has(path);
  (void)tree.Text(path);
  (void)tree.Bool(path);
  (void)tree.Int(path);
  (void)tree.Duration(path);
  (void)tree.List(path);
  (void)tree.Map(path);
  (void)tree.Sub(path).Root();
}

// Walks the tree and reads each key by its dotted path, as start-up and the
// lists do.
void walk(const Tree& tree, const Node& node, const std::string& path, int depth) {
  readEveryKind(tree, path);
  if (depth > 32 || !node.IsMap()) return;
  for (const auto& [key, child] : node.map)
    walk(tree, child, path.empty() ? key : path + "." + key, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<std::string> entries = {
      "VEILGATE_GENERAL__BIND_DNS_OVER_UDP=127.0.0.1:5353",
      "VEILGATE_ACL__OVERRIDE__RULES__FUZZ.EXAMPLE=127.0.0.1:443",
      "VEILGATE_GENERAL__TASK_LEAK_INTERVAL=1.5h",
  };
  static std::vector<char*> env = [] {
    std::vector<char*> v;
    for (auto& e : entries) v.push_back(e.data());
    v.push_back(nullptr);
    return v;
  }();

  std::string document(reinterpret_cast<const char*>(data), size);
  auto tree = veilgate::conf::BuildTreeFromDocument(&document, "fuzz.yaml", env.data());
  if (!tree) return 0;
  walk(*tree, tree->Root(), "", 0);
  (void)veilgate::conf::ParseDuration(document);
  return 0;
}
