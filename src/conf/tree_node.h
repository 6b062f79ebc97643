// The value held at one place of the configuration tree. YAML documents and
// environment variables are converted into Nodes once, when the layers are
// loaded, so nothing that reads the configuration sees the YAML library.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace veilgate::conf {

struct Node {
  enum class Kind { Null, Text, Bool, Int, Float, List, Map };

  Kind kind = Kind::Null;
  std::string text;  // Kind::Text
  bool boolean = false;
  int64_t integer = 0;
  double number = 0;
  std::vector<Node> list;
  std::map<std::string, Node, std::less<>> map;

  static Node Null() { return Node{}; }
  static Node OfText(std::string v) {
    Node n;
    n.kind = Kind::Text;
    n.text = std::move(v);
    return n;
  }
  static Node OfBool(bool v) {
    Node n;
    n.kind = Kind::Bool;
    n.boolean = v;
    return n;
  }
  static Node OfInt(int64_t v) {
    Node n;
    n.kind = Kind::Int;
    n.integer = v;
    return n;
  }
  static Node OfFloat(double v) {
    Node n;
    n.kind = Kind::Float;
    n.number = v;
    return n;
  }
  static Node OfList() {
    Node n;
    n.kind = Kind::List;
    return n;
  }
  static Node OfMap() {
    Node n;
    n.kind = Kind::Map;
    return n;
  }

  bool IsMap() const { return kind == Kind::Map; }
};

// The plain text form of a value, as a text setting reads it: texts as they
// stand, booleans "true"/"false", integers in decimal, floats in their
// shortest form (1.5, 1e+06), lists "[a b]", maps "map[k:v]", null "<nil>".
std::string PlainText(const Node& node);

}  // namespace veilgate::conf
