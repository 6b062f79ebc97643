// Reading the configuration tree through the six value kinds. A value that
// is missing, null or cannot be converted reads as its kind's zero value, so
// a setting given as text in an environment variable works wherever its
// kind allows and a bad one quietly falls back to the zero value.
#include "conf/tree.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "conf/tree_node.h"

namespace veilgate::conf {
namespace {

const std::shared_ptr<const Node>& emptyMap() {
  static const auto empty = std::make_shared<const Node>(Node::OfMap());
  return empty;
}

// The node at a dotted path, or null when any step is missing or not a map.
// The empty path is the node itself.
const Node* lookup(const Node& root, std::string_view path) {
  const Node* cur = &root;
  if (path.empty()) return cur;
  for (;;) {
    size_t dot = path.find('.');
    std::string_view name = path.substr(0, dot);
    if (!cur->IsMap()) return nullptr;
    auto it = cur->map.find(name);
    if (it == cur->map.end()) return nullptr;
    cur = &it->second;
    if (dot == std::string_view::npos) return cur;
    path.remove_prefix(dot + 1);
  }
}

// Shortest text that reads back as the same double, laid out like Go's %v:
// an exponent below -4 or from 6 up gives the e-form (1e+06, 1.5e-07).
std::string floatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, end - buf);  // "-1.2345e+06"
  bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());

  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
    return out;
  }
  if (exp < 0) return out + "0." + std::string(-exp - 1, '0') + digits;
  size_t point = static_cast<size_t>(exp) + 1;
  if (digits.size() <= point) return out + digits + std::string(point - digits.size(), '0');
  return out + digits.substr(0, point) + "." + digits.substr(point);
}

std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// A double truncated toward zero, when it fits in 64 signed bits.
std::optional<int64_t> truncate(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  double t = std::trunc(v);
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(t);
}

// A decimal floating-point number: optional sign, digits with an optional
// fraction, optional exponent ("7", "-7.9", "1e3", ".5").
std::optional<double> parseDecimal(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !(std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '.')) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return neg ? -v : v;
}

std::string textOf(const Node* n) {
  if (n == nullptr || n->kind == Node::Kind::Null) return "";
  if (n->kind == Node::Kind::Text) return n->text;
  return PlainText(*n);
}

}  // namespace

std::string PlainText(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null:
      return "<nil>";
    case Node::Kind::Text:
      return node.text;
    case Node::Kind::Bool:
      return node.boolean ? "true" : "false";
    case Node::Kind::Int:
      return std::to_string(node.integer);
    case Node::Kind::Float:
      return floatText(node.number);
    case Node::Kind::List: {
      std::string out = "[";
      for (size_t i = 0; i < node.list.size(); ++i) {
        if (i) out += ' ';
        out += PlainText(node.list[i]);
      }
      return out + "]";
    }
    case Node::Kind::Map: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, v] : node.map) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + PlainText(v);
      }
      return out + "]";
    }
  }
  return "";
}

Tree::Tree() : root_(emptyMap()) {}

Tree::Tree(std::shared_ptr<const Node> root) : root_(root ? std::move(root) : emptyMap()) {}

Tree Tree::Sub(std::string_view path) const {
  const Node* n = lookup(*root_, path);
  if (n == nullptr || !n->IsMap()) return Tree();
  // Shares ownership of the whole tree while pointing at the sub-tree.
  return Tree(std::shared_ptr<const Node>(root_, n));
}

bool Tree::Has(std::string_view path) const { return lookup(*root_, path) != nullptr; }

std::string Tree::Text(std::string_view path) const { return textOf(lookup(*root_, path)); }

bool Tree::Bool(std::string_view path) const {
  const Node* n = lookup(*root_, path);
  if (n == nullptr || n->kind == Node::Kind::Null) return false;
  if (n->kind == Node::Kind::Bool) return n->boolean;
  return parseBool(PlainText(*n)).value_or(false);
}

int64_t Tree::Int(std::string_view path) const {
  const Node* n = lookup(*root_, path);
  if (n == nullptr) return 0;
  switch (n->kind) {
    case Node::Kind::Int:
      return n->integer;
    case Node::Kind::Float:
      return truncate(n->number).value_or(0);
    case Node::Kind::Text:
      if (auto d = parseDecimal(n->text)) return truncate(*d).value_or(0);
      return 0;
    default:
      // Null, booleans, lists and maps have no decimal text form.
      return 0;
  }
}

std::chrono::nanoseconds Tree::Duration(std::string_view path) const {
  // A bare number is a count of nanoseconds, whatever its size.
  if (int64_t n = Int(path); n != 0) return std::chrono::nanoseconds(n);
  return ParseDuration(Text(path)).value_or(std::chrono::nanoseconds(0));
}

std::vector<std::string> Tree::List(std::string_view path) const {
  const Node* n = lookup(*root_, path);
  std::vector<std::string> out;
  if (n == nullptr || n->kind != Node::Kind::List) return out;
  out.reserve(n->list.size());
  for (const Node& item : n->list) out.push_back(PlainText(item));
  return out;
}

std::map<std::string, std::string> Tree::Map(std::string_view path) const {
  const Node* n = lookup(*root_, path);
  std::map<std::string, std::string> out;
  if (n == nullptr || !n->IsMap()) return out;
  for (const auto& [k, v] : n->map) {
    if (v.kind != Node::Kind::Text) return {};
    out.emplace(k, v.text);
  }
  return out;
}

}  // namespace veilgate::conf
