// The six value kinds: every conversion rule, read from YAML values of each
// type and from texts as environment variables give them.
#include "conf/tree.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "tree_util.h"

namespace veilgate::conf {
namespace {

using namespace std::chrono_literals;
using testing::YAMLTree;

struct TextCase {
  const char* name;
  const char* document;  // the value is read from key "v"
  std::string want;
};

const TextCase kTextCases[] = {
    {"plain text", "v: hello", "hello"},
    {"quoted number stays text", "v: '53'", "53"},
    {"integer in decimal", "v: 53", "53"},
    {"negative integer", "v: -7", "-7"},
    {"hex integer in decimal", "v: 0x1F", "31"},
    {"octal integer in decimal", "v: 0o17", "15"},
    {"boolean", "v: true", "true"},
    {"capitalised boolean", "v: False", "false"},
    {"float", "v: 1.5", "1.5"},
    {"float with integral value", "v: 2.0", "2"},
    {"large float in e-form", "v: 1000000.0", "1e+06"},
    {"float below e-form", "v: 123456.0", "123456"},
    {"small float", "v: 0.0001", "0.0001"},
    {"tiny float in e-form", "v: 0.00001", "1e-05"},
    {"infinity", "v: .inf", "+Inf"},
    {"list", "v: [a, 1, true, ~]", "[a 1 true <nil>]"},
    {"map sorted by key", "v: {b: 2, a: x}", "map[a:x b:2]"},
    {"no value", "v:", ""},
    {"tilde", "v: ~", ""},
    {"null word", "v: null", ""},
    {"missing", "w: x", ""},
    {"empty quoted", "v: ''", ""},
    {"explicit str tag", "v: !!str true", "true"},
    {"underscored digits are text", "v: 1_000", "1_000"},
    {"address is text", "v: 0.0.0.0:53", "0.0.0.0:53"},
    {"duration is text", "v: 1h0m0s", "1h0m0s"},
    {"yes is text", "v: yes", "yes"},
    {"block scalar", "v: |\n  two\n  lines\n", "two\nlines\n"},
};

// The checks in these conversion tests are EXPECTs, so every row runs, and the trace adds the
// row's name to a failure.
TEST(TreeText, ConvertsEveryKind) {
  for (const auto& c : kTextCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(YAMLTree(c.document).Text("v"), c.want);
  }
}

// False stands both for a real false and for anything that cannot be read, so a caller cannot tell
// them apart from the result.
struct BoolCase {
  const char* name;
  const char* document;
  bool want;
};

// The accepted true texts are 1, t, T, TRUE, true and True, matched exactly, so 'tRUE' and a
// padded ' true' give false. Numbers are judged by their text: 1.0 prints as 1 and is true, while
// 2 is not in the set.
const BoolCase kBoolCases[] = {
    {"yaml true", "v: true", true},
    {"yaml false", "v: false", false},
    {"text 1", "v: '1'", true},
    {"text t", "v: t", true},
    {"text T", "v: T", true},
    {"text TRUE quoted", "v: 'TRUE'", true},
    {"text true quoted", "v: 'true'", true},
    {"text True quoted", "v: 'True'", true},
    {"text 0", "v: '0'", false},
    {"text f", "v: f", false},
    {"text F", "v: F", false},
    {"integer 1", "v: 1", true},
    {"integer 0", "v: 0", false},
    {"integer 2", "v: 2", false},
    {"float 1.0 reads as 1", "v: 1.0", true},
    {"yes is not a boolean", "v: yes", false},
    {"mixed case", "v: 'tRUE'", false},
    {"padded", "v: ' true'", false},
    {"null", "v: ~", false},
    {"missing", "w: true", false},
    {"list", "v: [true]", false},
};

TEST(TreeBool, ConvertsEveryKind) {
  for (const auto& c : kBoolCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(YAMLTree(c.document).Bool("v"), c.want);
  }
}

struct IntCase {
  const char* name;
  const char* document;
  int64_t want;
};

// Fractions are cut toward zero, so -7.9 gives -7 and not -8. The limits must not pass through a
// double, which would round 9223372036854775807 up to a value beyond int64_t. 1e30, NaN and
// infinity have to be caught before a cast, because converting them to an integer is undefined in
// C++. Hex works only as a YAML integer: 0x10 gives 16, the quoted text '0x10' gives 0.
const IntCase kIntCases[] = {
    {"integer", "v: 853", 853},
    {"negative", "v: -853", -853},
    {"quoted integer", "v: '853'", 853},
    {"float truncated", "v: 7.9", 7},
    {"negative float truncated toward zero", "v: -7.9", -7},
    {"text float truncated", "v: '7.9'", 7},
    {"text negative float", "v: '-7.9'", -7},
    {"text with plus", "v: '+5'", 5},
    {"text exponent", "v: '1e3'", 1000},
    {"text leading point", "v: '.5'", 0},
    {"float exponent", "v: 1e3", 1000},
    {"hex integer", "v: 0x10", 16},
    {"hex text is not decimal", "v: '0x10'", 0},
    {"largest", "v: 9223372036854775807", std::numeric_limits<int64_t>::max()},
    {"smallest", "v: -9223372036854775808", std::numeric_limits<int64_t>::min()},
    {"float out of range", "v: 1e30", 0},
    {"nan", "v: .nan", 0},
    {"infinity", "v: .inf", 0},
    {"word", "v: abc", 0},
    {"padded text", "v: ' 7'", 0},
    {"boolean", "v: true", 0},
    {"duration text", "v: 15m", 0},
    {"list", "v: [1]", 0},
    {"null", "v:", 0},
    {"missing", "w: 1", 0},
};

TEST(TreeInt, ConvertsEveryKind) {
  for (const auto& c : kIntCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(YAMLTree(c.document).Int("v"), c.want);
  }
}

struct DocumentDurationCase {
  const char* name;
  const char* document;
  std::chrono::nanoseconds want;
};

// A value without a unit counts nanoseconds, quoted or not, so 60 is 60ns and not a minute.
// Fractions of a nanosecond are dropped, which turns 2.5 into 2ns and 0.5 into 0. With units,
// parts add up and may have fractions: 1h30m and 1.5h are both 90min. Unreadable text gives 0, the
// same as an explicit 0s.
const DocumentDurationCase kDurationCases[] = {
    {"minutes", "v: 15m", 15min},
    {"canonical form", "v: 1h0m0s", 1h},
    {"day", "v: 24h0m0s", 24h},
    {"fraction", "v: 1.5h", 90min},
    {"negative", "v: -5m", -5min},
    {"zero", "v: 0s", 0ns},
    {"milliseconds", "v: 300ms", 300ms},
    {"compound", "v: 1h30m", 90min},
    {"bare number is nanoseconds", "v: 60", 60ns},
    {"bare number as text", "v: '60'", 60ns},
    {"float truncated to nanoseconds", "v: 2.5", 2ns},
    {"float below one has no unit", "v: 0.5", 0ns},
    {"unknown word", "v: fast", 0ns},
    {"missing unit", "v: '5 s'", 0ns},
    {"boolean", "v: true", 0ns},
    {"null", "v:", 0ns},
    {"missing", "w: 1s", 0ns},
};

TEST(TreeDuration, ConvertsEveryKind) {
  for (const auto& c : kDurationCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(YAMLTree(c.document).Duration("v"), c.want);
  }
}

struct ListCase {
  const char* name;
  const char* document;
  std::vector<std::string> want;
};

// Only a sequence yields items. A single value is not wrapped into a list of one, so '8080'
// without brackets gives an empty list. Items of other kinds take the form they have inside a list
// in the text table, with <nil> for null and map[k:v] for a map.
const ListCase kListCases[] = {
    {"texts in order", "v: [b, a]", {"b", "a"}},
    {"block sequence", "v:\n  - '8080'\n  - 8081-8083\n", {"8080", "8081-8083"}},
    {"other values in plain form", "v: [1, true, 1.5, ~]", {"1", "true", "1.5", "<nil>"}},
    {"nested values in plain form", "v: [[a, b], {k: v}]", {"[a b]", "map[k:v]"}},
    {"single text is empty", "v: '8080'", {}},
    {"single number is empty", "v: 8080", {}},
    {"map is empty", "v: {a: b}", {}},
    {"empty sequence", "v: []", {}},
    {"null", "v:", {}},
    {"missing", "w: [a]", {}},
};

TEST(TreeList, ConvertsEveryKind) {
  for (const auto& c : kListCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(YAMLTree(c.document).List("v"), c.want);
  }
}

struct MapCase {
  const char* name;
  const char* document;
  std::map<std::string, std::string> want;
};

// The result is all or nothing: every value must be text, otherwise the valid entries go as well.
// {a: x, b: 5} gives an empty map, while quoting the 5 would keep both. This is stricter than
// List, which turns such values into text.
const MapCase kMapCases[] = {
    {"texts",
     "v: {a.example: '1.1.1.1:443', b.example: x}",
     {{"a.example", "1.1.1.1:443"}, {"b.example", "x"}}},
    {"quoted number is text", "v: {a: '5'}", {{"a", "5"}}},
    {"one number empties all", "v: {a: x, b: 5}", {}},
    {"one null empties all", "v: {a: x, b: ~}", {}},
    {"one boolean empties all", "v: {a: x, b: true}", {}},
    {"nested map empties all", "v: {a: x, b: {c: d}}", {}},
    {"sequence", "v: [a]", {}},
    {"text", "v: a", {}},
    {"empty map", "v: {}", {}},
    {"missing", "w: {a: b}", {}},
};

TEST(TreeMap, ConvertsEveryKind) {
  for (const auto& c : kMapCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(YAMLTree(c.document).Map("v"), c.want);
  }
}

// Builds the nodes by hand because environment values are plain texts without a YAML type. Such a
// text must pass the rule that map values are text.
TEST(TreeMap, TextsFromTheEnvironmentCount) {
  Node root = Node::OfMap();
  Node rules = Node::OfMap();
  rules.map.emplace("a", Node::OfText("1.1.1.1:443"));
  // rules has to be filled before this line, since the move hands its contents over to root.
  root.map.emplace("rules", std::move(rules));
  Tree tree(std::make_shared<const Node>(std::move(root)));
  EXPECT_EQ(tree.Map("rules"), (std::map<std::string, std::string>{{"a", "1.1.1.1:443"}}));
}

TEST(TreePaths, SubAndHas) {
  // Holds the three cases that the paths below meet: nested sections, a key with a null value and
  // a text where a section might be expected.
  Tree tree = YAMLTree("acl:\n  domain:\n    enabled: true\n    path:\n  cidr: text\n");
  // A dotted path and a chain of Sub calls must reach the same section.
  EXPECT_TRUE(tree.Sub("acl.domain").Bool("enabled"));
  EXPECT_TRUE(tree.Sub("acl").Sub("domain").Bool("enabled"));
  EXPECT_TRUE(tree.Has("acl.domain.path")) << "a key with a null value is present";
  EXPECT_FALSE(tree.Has("acl.domain.refresh_interval"));
  EXPECT_FALSE(tree.Has("acl.cidr.enabled")) << "a text has no keys";
  EXPECT_FALSE(tree.Sub("acl.cidr").Has("enabled")) << "a text reads as an empty section";
  EXPECT_FALSE(tree.Sub("nothing").Has("x"));
  // The path ends at a boolean, which has no keys, so reading below it gives the empty default
  // instead of failing.
  EXPECT_EQ(tree.Sub("acl.domain.enabled").Text("x"), "");
  // A tree without a document, or built from a null pointer, still has an empty map as its root,
  // so its readers need no null check.
  EXPECT_TRUE(Tree().Root().IsMap());
  EXPECT_TRUE(Tree(nullptr).Root().IsMap());
}

// The inner block destroys the parent tree before sub is read. This works only if the subtree
// keeps its nodes alive itself, so a Sub that held a bare pointer into its parent would read freed
// memory here.
TEST(TreePaths, SubTreeOutlivesItsParent) {
  Tree sub;
  {
    Tree whole = YAMLTree("general:\n  log_level: debug\n");
    sub = whole.Sub("general");
  }
  EXPECT_EQ(sub.Text("log_level"), "debug");
}

}  // namespace
}  // namespace veilgate::conf
