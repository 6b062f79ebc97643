// YAML text into a configuration Node. yaml-cpp leaves plain scalars untyped,
// so they are typed here the way the YAML 1.2 core schema reads them; quoted
// and block scalars are always text. Everything yaml-cpp throws stops here.
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "base/ascii.h"
#include "conf/layers.h"

namespace veilgate::conf {
namespace {

// Aliases share nodes in yaml-cpp but are copied out here, so a document of
// nested aliases can expand exponentially (and an alias inside its own anchor
// never ends): both are bounded.
constexpr int kMaxDepth = 256;
constexpr size_t kMaxValues = 100'000;  // a real configuration holds a few hundred

bool isNullText(const std::string& s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> boolText(const std::string& s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// [-+]?[0-9]+, 0o[0-7]+ or 0x[0-9a-fA-F]+; nullopt when the text is not an
// integer or does not fit in 64 signed bits.
std::optional<int64_t> intText(const std::string& s) {
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    int base = s[1] == 'o' ? 8 : 16;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), v, base);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (size_t j = i; j < s.size(); ++j)
    if (!IsDigitASCII(s[j])) return std::nullopt;
  // from_chars refuses a leading '+'.
  const char* begin = s.data() + (s[0] == '+' ? 1 : 0);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(begin, s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, [-+]?.inf, .nan in
// their three spellings.
std::optional<double> floatText(const std::string& s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  std::string_view rest(s.data() + i, s.size() - i);
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF")
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (i == 0 && (rest == ".nan" || rest == ".NaN" || rest == ".NAN"))
    return std::numeric_limits<double>::quiet_NaN();

  size_t intDigits = 0, fracDigits = 0;
  size_t j = i;
  while (j < s.size() && IsDigitASCII(s[j])) ++j, ++intDigits;
  if (j < s.size() && s[j] == '.') {
    ++j;
    while (j < s.size() && IsDigitASCII(s[j])) ++j, ++fracDigits;
  }
  if (intDigits == 0 && fracDigits == 0) return std::nullopt;
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    ++j;
    if (j < s.size() && (s[j] == '-' || s[j] == '+')) ++j;
    size_t expDigits = 0;
    while (j < s.size() && IsDigitASCII(s[j])) ++j, ++expDigits;
    if (expDigits == 0) return std::nullopt;
  }
  if (j != s.size()) return std::nullopt;

  // The sign was taken above: from_chars refuses a leading '+'.
  double v = 0;
  auto [end, ec] = std::from_chars(s.data() + i, s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return neg ? -v : v;
}

Node typedPlainScalar(const std::string& s) {
  if (isNullText(s)) return Node::Null();
  if (auto b = boolText(s)) return Node::OfBool(*b);
  if (auto i = intText(s)) return Node::OfInt(*i);
  if (auto f = floatText(s)) return Node::OfFloat(*f);
  return Node::OfText(s);
}

class Converter {
 public:
  Result<Node> Convert(const YAML::Node& in, int depth) {
    if (depth > kMaxDepth) return Failf("yaml: the document nests deeper than {} levels", kMaxDepth);
    if (++values_ > kMaxValues) return Failf("yaml: the document expands to more than {} values", kMaxValues);
    switch (in.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return Node::Null();
      case YAML::NodeType::Scalar:
        return scalar(in);
      case YAML::NodeType::Sequence: {
        Node out = Node::OfList();
        out.list.reserve(in.size());
        for (const auto& item : in) {
          auto v = Convert(item, depth + 1);
          if (!v) return v;
          out.list.push_back(std::move(*v));
        }
        return out;
      }
      case YAML::NodeType::Map: {
        Node out = Node::OfMap();
        for (const auto& entry : in) {
          // Keys are names: a scalar key is taken as written, a null key as
          // "", and a key that is itself a collection cannot name anything.
          std::string key;
          if (entry.first.IsScalar()) {
            key = entry.first.Scalar();
          } else if (!entry.first.IsNull()) {
            continue;
          }
          auto v = Convert(entry.second, depth + 1);
          if (!v) return v;
          out.map.insert_or_assign(std::move(key), std::move(*v));
        }
        return out;
      }
    }
    return Node::Null();
  }

 private:
  static Node scalar(const YAML::Node& in) {
    const std::string& tag = in.Tag();
    // "!" marks quoted and block scalars (and the explicit non-specific tag).
    if (tag == "!" || tag == "tag:yaml.org,2002:str") return Node::OfText(in.Scalar());
    return typedPlainScalar(in.Scalar());
  }

  size_t values_ = 0;
};

}  // namespace

Result<Node> ParseYAMLLayer(std::string_view document) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(document));
  } catch (const YAML::Exception& e) {
    return Failf("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg);
  } catch (const std::exception& e) {
    return Failf("yaml: {}", e.what());
  }

  Result<Node> out = Fail("yaml: the top level of the document is not a mapping");
  try {
    // An empty document (or one holding only comments) sets nothing.
    if (!root.IsDefined() || root.IsNull()) return Node::OfMap();
    if (!root.IsMap()) return out;
    Converter converter;
    out = converter.Convert(root, 0);
  } catch (const std::exception& e) {
    return Failf("yaml: {}", e.what());
  }
  return out;
}

}  // namespace veilgate::conf
