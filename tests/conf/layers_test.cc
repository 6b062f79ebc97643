// The three layers and how they merge: defaults, the --config file, then
// VEILGATE_ environment variables.
#include "conf/layers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tree_util.h"

namespace veilgate::conf {
namespace {

using namespace std::chrono_literals;
using testing::Environment;

struct KeyPathCase {
  const char* name;
  const char* want;
};

const KeyPathCase kKeyPathCases[] = {
    {"VEILGATE_GENERAL__BIND_DNS_OVER_UDP", "general.bind_dns_over_udp"},
    {"VEILGATE_ACL__DOMAIN__ENABLED", "acl.domain.enabled"},
    {"VEILGATE_A___B", "a._b"},
    {"VEILGATE_A____B", "a..b"},
    {"VEILGATE__X", "_x"},
    {"VEILGATE___X", ".x"},
    {"VEILGATE_MiXeD", "mixed"},
    {"VEILGATE_", ""},
    {"veilgate_general__bind_http", ""},
    {"Veilgate_GENERAL", ""},
    {"XVEILGATE_GENERAL", ""},
};

TEST(EnvironmentKeyPath, Table) {
  for (const auto& c : kKeyPathCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EnvironmentKeyPath(c.name), c.want);
  }
}

// One build of the three layers and what it must read.
struct LayerCase {
  const char* name;
  const char* file;  // nullptr: no --config file
  std::vector<std::string> env;
  std::function<void(const Tree&)> check;
};

const std::map<std::string, std::string> kSampleRules = {
    {"one.one.one.one", "1.1.1.1:443"},
    {"dns.google", "8.8.8.8:443"},
};

const LayerCase kLayerCases[] = {
    {"defaults alone",
     nullptr,
     {},
     [](const Tree& t) {
       EXPECT_EQ(t.Text("general.bind_dns_over_udp"), "0.0.0.0:53");
       EXPECT_EQ(t.Map("acl.override.rules"), kSampleRules);
     }},
    {"environment wins over file and defaults",
     "general:\n  bind_dns_over_udp: 127.0.0.1:53\n",
     {"VEILGATE_GENERAL__BIND_DNS_OVER_UDP=0.0.0.0:5555"},
     [](const Tree& t) { EXPECT_EQ(t.Text("general.bind_dns_over_udp"), "0.0.0.0:5555"); }},
    {"file wins over defaults",
     "general:\n  bind_dns_over_udp: 127.0.0.1:53\n",
     {},
     [](const Tree& t) {
       EXPECT_EQ(t.Text("general.bind_dns_over_udp"), "127.0.0.1:53");
       EXPECT_EQ(t.Text("general.bind_http"), "0.0.0.0:80") << "other defaults stay";
     }},
    {"lower-case prefix is ignored",
     nullptr,
     {"veilgate_general__bind_http=x"},
     [](const Tree& t) { EXPECT_EQ(t.Text("general.bind_http"), "0.0.0.0:80"); }},
    {"boolean from text True",
     nullptr,
     {"VEILGATE_GENERAL__ALLOW_CONN_TO_LOCAL=True"},
     [](const Tree& t) { EXPECT_TRUE(t.Bool("general.allow_conn_to_local")); }},
    {"boolean from text yes stays false",
     nullptr,
     {"VEILGATE_GENERAL__ALLOW_CONN_TO_LOCAL=yes"},
     [](const Tree& t) { EXPECT_FALSE(t.Bool("general.allow_conn_to_local")); }},
    {"list from environment empties it",
     "general:\n  bind_http_additional: ['81', '82-84']\n",
     {"VEILGATE_GENERAL__BIND_HTTP_ADDITIONAL=8080"},
     [](const Tree& t) { EXPECT_TRUE(t.List("general.bind_http_additional").empty()); }},
    {"list from file replaces whole",
     "general:\n  bind_https_additional: ['8443', '9443-9445']\n",
     {},
     [](const Tree& t) {
       EXPECT_EQ(t.List("general.bind_https_additional"), (std::vector<std::string>{"8443", "9443-9445"}));
     }},
    {"section replaced by a text",
     nullptr,
     {"VEILGATE_GENERAL=x"},
     [](const Tree& t) {
       EXPECT_EQ(t.Text("general"), "x");
       EXPECT_EQ(t.Text("general.bind_http"), "");
       EXPECT_EQ(t.Sub("general").Text("upstream_dns"), "");
       EXPECT_EQ(t.Text("acl.override.doh_sni"), "doh.example.net") << "other sections stay";
     }},
    {"file key without value empties the default",
     "general:\n  upstream_dns:\n",
     {},
     [](const Tree& t) {
       EXPECT_EQ(t.Text("general.upstream_dns"), "");
       EXPECT_EQ(t.Text("general.bind_https"), "0.0.0.0:443");
     }},
    {"empty environment value empties the default",
     nullptr,
     {"VEILGATE_GENERAL__BIND_HTTP="},
     [](const Tree& t) { EXPECT_EQ(t.Text("general.bind_http"), ""); }},
    {"value keeps further equals signs",
     nullptr,
     {"VEILGATE_GENERAL__UPSTREAM_DNS=https://d.example/q?a=b=c"},
     [](const Tree& t) { EXPECT_EQ(t.Text("general.upstream_dns"), "https://d.example/q?a=b=c"); }},
    {"triple underscore",
     nullptr,
     {"VEILGATE_A___B=v"},
     [](const Tree& t) { EXPECT_EQ(t.Text("a._b"), "v"); }},
    {"empty key path skipped",
     nullptr,
     {"VEILGATE_=v"},
     [](const Tree& t) {
       EXPECT_EQ(t.Root().map.count(""), 0u);
       EXPECT_EQ(t.Text("general.bind_http"), "0.0.0.0:80");
     }},
    {"file rules add to the samples",
     "acl:\n  override:\n    rules:\n      shop.example: 192.0.2.1:443\n",
     {},
     [](const Tree& t) {
       auto rules = t.Map("acl.override.rules");
       EXPECT_EQ(rules.size(), 3u);
       EXPECT_EQ(rules["shop.example"], "192.0.2.1:443");
       EXPECT_EQ(rules["dns.google"], "8.8.8.8:443");
     }},
    {"one numeric rule empties the map",
     "acl:\n  override:\n    rules:\n      shop.example: 443\n",
     {},
     [](const Tree& t) { EXPECT_TRUE(t.Map("acl.override.rules").empty()); }},
    {"environment rule adds to the map",
     nullptr,
     {"VEILGATE_ACL__OVERRIDE__RULES__SHOP=192.0.2.1:443"},
     [](const Tree& t) {
       auto rules = t.Map("acl.override.rules");
       EXPECT_EQ(rules.size(), 3u);
       EXPECT_EQ(rules["shop"], "192.0.2.1:443");
     }},
    {"map over text replaces it",
     "general: x\n",
     {"VEILGATE_GENERAL__BIND_HTTP=127.0.0.1:80"},
     [](const Tree& t) {
       EXPECT_EQ(t.Text("general.bind_http"), "127.0.0.1:80");
       EXPECT_EQ(t.Text("general.upstream_dns"), "") << "the file's text had replaced the defaults";
     }},
    {"upper-case file keys are kept apart",
     "General:\n  bind_http: x\n",
     {"VEILGATE_GENERAL__BIND_HTTP=y"},
     [](const Tree& t) {
       EXPECT_EQ(t.Text("General.bind_http"), "x");
       EXPECT_EQ(t.Text("general.bind_http"), "y");
     }},
    {"unknown keys are kept",
     "general:\n  made_up: 1\nextra:\n  k: v\n",
     {},
     [](const Tree& t) {
       EXPECT_EQ(t.Int("general.made_up"), 1);
       EXPECT_EQ(t.Text("extra.k"), "v");
     }},
    {"leak interval minutes",
     nullptr,
     {"VEILGATE_GENERAL__TASK_LEAK_INTERVAL=15m"},
     [](const Tree& t) { EXPECT_EQ(t.Duration("general.task_leak_interval"), 15min); }},
    {"leak interval bare number",
     "general:\n  task_leak_interval: 60\n",
     {},
     [](const Tree& t) { EXPECT_EQ(t.Duration("general.task_leak_interval"), 60ns); }},
    {"leak interval word",
     nullptr,
     {"VEILGATE_GENERAL__TASK_LEAK_INTERVAL=fast"},
     [](const Tree& t) { EXPECT_EQ(t.Duration("general.task_leak_interval"), 0ns); }},
    {"empty file sets nothing",
     "",
     {},
     [](const Tree& t) { EXPECT_EQ(t.Text("general.log_level"), "info"); }},
    {"comment-only file sets nothing",
     "# nothing here\n",
     {},
     [](const Tree& t) { EXPECT_EQ(t.Text("general.log_level"), "info"); }},
};

TEST(BuildTree, LayerTable) {
  for (const auto& c : kLayerCases) {
    SCOPED_TRACE(c.name);
    Environment env(c.env);
    std::string file = c.file ? c.file : "";
    auto tree = BuildTreeFromDocument(c.file ? &file : nullptr, "test.yaml", env.Block());
    ASSERT_TRUE(tree.has_value()) << tree.error().Message();
    c.check(*tree);
  }
}

struct MergeCase {
  const char* name;
  const char* tree;
  const char* layer;
  const char* key;
  std::string want;  // plain text of the key after the merge
};

const MergeCase kMergeCases[] = {
    {"maps merge recursively", "a: {b: {c: 1, d: 2}}", "a: {b: {c: 3}}", "a", "map[b:map[c:3 d:2]]"},
    {"new key added", "a: 1", "b: 2", "b", "2"},
    {"list replaces list", "a: [1, 2, 3]", "a: [4]", "a", "[4]"},
    {"text replaces map", "a: {b: 1}", "a: x", "a", "x"},
    {"map replaces text", "a: x", "a: {b: 1}", "a", "map[b:1]"},
    {"null replaces value", "a: x", "a: ~", "a", "<nil>"},
};

TEST(MergeLayer, Table) {
  for (const auto& c : kMergeCases) {
    SCOPED_TRACE(c.name);
    auto tree = ParseYAMLLayer(c.tree);
    auto layer = ParseYAMLLayer(c.layer);
    ASSERT_TRUE(tree && layer);
    MergeLayer(*tree, std::move(*layer));
    auto it = tree->map.find(c.key);
    ASSERT_NE(it, tree->map.end());
    EXPECT_EQ(PlainText(it->second), c.want);
  }
}

struct CleanCase {
  const char* in;
  const char* want;
};

const CleanCase kCleanCases[] = {
    {"", "."},
    {"abc", "abc"},
    {"a/b/c", "a/b/c"},
    {".", "."},
    {"..", ".."},
    {"../..", "../.."},
    {"../../abc", "../../abc"},
    {"/abc", "/abc"},
    {"/", "/"},
    {"abc/", "abc"},
    {"a/b/c/", "a/b/c"},
    {"./", "."},
    {"../", ".."},
    {"abc//def//ghi", "abc/def/ghi"},
    {"//abc", "/abc"},
    {"///abc", "/abc"},
    {"//abc//", "/abc"},
    {"abc/./def", "abc/def"},
    {"/./abc/def", "/abc/def"},
    {"abc/.", "abc"},
    {"abc/def/ghi/../jkl", "abc/def/jkl"},
    {"abc/def/../ghi/../jkl", "abc/jkl"},
    {"abc/def/..", "abc"},
    {"abc/def/../..", "."},
    {"/abc/def/../..", "/"},
    {"abc/def/../../..", ".."},
    {"/abc/def/../../..", "/"},
    {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
    {"abc/./../def", "def"},
    {"abc//./../def", "def"},
    {"abc/../../././../def", "../../def"},
    {"/../etc/veilgate.yaml", "/etc/veilgate.yaml"},
};

TEST(CleanPath, Table) {
  for (const auto& c : kCleanCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

class BuildTreeFile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(scratch_.Ok()); }

  std::string write(const std::string& name, const std::string& content) {
    return scratch_.Write(name, content);
  }

  support::TempDir scratch_{"vg-conf-test"};
  std::string dir_ = scratch_.Path();
  Environment noEnv_{{}};
};

TEST_F(BuildTreeFile, ReadsTheFileUnderACleanedPath) {
  write("c.yaml", "general:\n  log_level: debug\n");
  auto tree = BuildTree(dir_ + "//./sub/../c.yaml", noEnv_.Block());
  ASSERT_TRUE(tree.has_value()) << tree.error().Message();
  EXPECT_EQ(tree->Text("general.log_level"), "debug");
  EXPECT_EQ(tree->Text("general.bind_http"), "0.0.0.0:80");
}

TEST_F(BuildTreeFile, NoFileGivesTheDefaults) {
  auto tree = BuildTree("", noEnv_.Block());
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(tree->Text("general.upstream_dns"), "udp://8.8.8.8:53");
}

TEST_F(BuildTreeFile, ErrorsNameTheCleanedFile) {
  write("list.yaml", "- a\n- b\n");
  write("text.yaml", "just text\n");
  write("broken.yaml", "general:\n  a: [1, 2\n");
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"missing file", dir_ + "/./missing.yaml",
       "error loading config file: open " + dir_ + "/missing.yaml: no such file or directory"},
      {"directory", dir_ + "/", "error loading config file: read " + dir_ + ": is a directory"},
      {"top level list", dir_ + "/list.yaml",
       "error loading config file: parse " + dir_ +
           "/list.yaml: yaml: the top level of the document is not a mapping"},
      {"top level text", dir_ + "/text.yaml",
       "error loading config file: parse " + dir_ +
           "/text.yaml: yaml: the top level of the document is not a mapping"},
      {"syntax error", dir_ + "/broken.yaml",
       "error loading config file: parse " + dir_ +
           "/broken.yaml: yaml: line 3, column 1: end of sequence flow not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tree = BuildTree(c.path, noEnv_.Block());
    ASSERT_FALSE(tree.has_value());
    EXPECT_EQ(tree.error().Message(), c.want);
  }
}

TEST_F(BuildTreeFile, UnreadableFile) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
  std::string path = write("secret.yaml", "general: {}\n");
  chmod(path.c_str(), 0);
  auto tree = BuildTree(path, noEnv_.Block());
  ASSERT_FALSE(tree.has_value());
  EXPECT_EQ(tree.error().Message(), "error loading config file: open " + path + ": permission denied");
}

struct HostileCase {
  const char* name;
  std::string document;
  std::string want;
};

std::string aliasBomb() {
  // Ten levels of ten aliases each would expand to 10^10 values when copied out.
  std::string doc = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 10; ++i) {
    doc += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) doc += (j ? ", *a" : "*a") + std::to_string(i - 1);
    doc += "]\n";
  }
  return doc;
}

TEST(ParseYAMLLayer, BoundsHostileDocuments) {
  const HostileCase cases[] = {
      {"alias expansion", aliasBomb(), "yaml: the document expands to more than 100000 values"},
      {"deep nesting", "a: " + std::string(300, '[') + std::string(300, ']') + "\n",
       "yaml: the document nests deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = ParseYAMLLayer(c.document);
    ASSERT_FALSE(node.has_value());
    EXPECT_EQ(node.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace veilgate::conf
