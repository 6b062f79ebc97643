// The pieces BuildTree is made of, one per layer, so that tests and the fuzz
// target can drive each on its own and the whole on in-memory text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "conf/tree.h"
#include "conf/tree_node.h"

namespace veilgate::conf {

// Parses one YAML document into a map node. A document that is empty or only
// null is an empty map; any other top level than a mapping fails. Plain
// scalars are typed like the YAML 1.2 core schema (null, booleans, integers,
// floats); quoted scalars are always text.
Result<Node> ParseYAMLLayer(std::string_view document);

// The VEILGATE_ entries of a NULL-terminated environment block as a tree:
// the prefix removed, the rest lower-cased, "__" read as ".".
Node EnvironmentLayer(char** envp);

// The key path an environment variable name maps to, or "" when the name
// does not carry the prefix.
std::string EnvironmentKeyPath(std::string_view name);

// Merges layer over tree: maps merge key by key, recursively; any other
// value replaces what the tree held.
void MergeLayer(Node& tree, Node layer);

// Lexical clean-up of a file path: repeated separators, "." and ".."
// elements collapsed; "" becomes ".".
std::string CleanPath(std::string_view path);

// The three layers with the file layer given as text (fileDocument may be
// null when no file was named); fileName only names the file in errors.
// BuildTree reads the file and calls this.
Result<Tree> BuildTreeFromDocument(const std::string* fileDocument, std::string_view fileName, char** envp);

}  // namespace veilgate::conf
