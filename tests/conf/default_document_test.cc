// The embedded default document: the same bytes as the source file, every
// key present in order with a comment before it, and every key reading its
// default.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "conf/layers.h"
#include "conf/tree.h"
#include "tree_util.h"

namespace veilgate::conf {
namespace {

using namespace std::chrono_literals;

enum class Kind { Text, Bool, Int, Duration, List, Map };

struct DefaultCase {
  const char* key;
  Kind kind;
  std::string want;  // the value as render() writes it
};

// Every key in the order the document must hold them.
const DefaultCase kDefaults[] = {
    {"general.upstream_dns", Kind::Text, "udp://8.8.8.8:53"},
    {"general.upstream_dns_over_socks5", Kind::Bool, "false"},
    {"general.upstream_socks5", Kind::Text, ""},
    {"general.bind_dns_over_udp", Kind::Text, "0.0.0.0:53"},
    {"general.bind_dns_over_tcp", Kind::Text, ""},
    {"general.bind_dns_over_tls", Kind::Text, ""},
    {"general.bind_dns_over_quic", Kind::Text, ""},
    {"general.tls_cert", Kind::Text, ""},
    {"general.tls_key", Kind::Text, ""},
    {"general.bind_http", Kind::Text, "0.0.0.0:80"},
    {"general.bind_http_additional", Kind::List, "[]"},
    {"general.bind_https", Kind::Text, "0.0.0.0:443"},
    {"general.bind_https_additional", Kind::List, "[]"},
    {"general.bind_prometheus", Kind::Text, ""},
    {"general.bind_pprof", Kind::Text, ""},
    {"general.task_leak_interval", Kind::Duration, "0ns"},
    {"general.interface", Kind::Text, ""},
    {"general.preferred_version", Kind::Text, ""},
    {"general.public_ipv4", Kind::Text, ""},
    {"general.public_ipv6", Kind::Text, ""},
    {"general.allow_conn_to_local", Kind::Bool, "false"},
    {"general.log_level", Kind::Text, "info"},
    {"acl.geoip.enabled", Kind::Bool, "false"},
    {"acl.geoip.priority", Kind::Int, "10"},
    {"acl.geoip.blocked", Kind::List, "[]"},
    {"acl.geoip.allowed", Kind::List, "[]"},
    {"acl.geoip.path", Kind::Text, ""},
    {"acl.geoip.refresh_interval", Kind::Duration, "86400000000000ns"},
    {"acl.domain.enabled", Kind::Bool, "false"},
    {"acl.domain.priority", Kind::Int, "20"},
    {"acl.domain.path", Kind::Text, ""},
    {"acl.domain.refresh_interval", Kind::Duration, "3600000000000ns"},
    {"acl.cidr.enabled", Kind::Bool, "false"},
    {"acl.cidr.priority", Kind::Int, "30"},
    {"acl.cidr.path", Kind::Text, ""},
    {"acl.cidr.refresh_interval", Kind::Duration, "3600000000000ns"},
    {"acl.override.enabled", Kind::Bool, "false"},
    {"acl.override.priority", Kind::Int, "40"},
    {"acl.override.rules", Kind::Map, "map[dns.google:8.8.8.8:443 one.one.one.one:1.1.1.1:443]"},
    {"acl.override.doh_sni", Kind::Text, "doh.example.net"},
    {"acl.override.tls_cert", Kind::Text, ""},
    {"acl.override.tls_key", Kind::Text, ""},
};

std::string render(const Tree& t, const DefaultCase& c) {
  switch (c.kind) {
    case Kind::Text:
      return t.Text(c.key);
    case Kind::Bool:
      return t.Bool(c.key) ? "true" : "false";
    case Kind::Int:
      return std::to_string(t.Int(c.key));
    case Kind::Duration:
      return std::to_string(t.Duration(c.key).count()) + "ns";
    case Kind::List:
      return fmt::format("[{}]", fmt::join(t.List(c.key), " "));
    case Kind::Map: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, v] : t.Map(c.key)) {
        out += (first ? "" : " ") + k + ":" + v;
        first = false;
      }
      return out + "]";
    }
  }
  return "";
}

std::string sourceFile() {
  const char* dir = std::getenv("VG_SOURCE_DIR");
  std::ifstream in(std::string(dir ? dir : ".") + "/src/conf/default_config.yaml", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(DefaultDocument, IsTheSourceFileByteForByte) {
  std::string file = sourceFile();
  ASSERT_FALSE(file.empty()) << "run from the repository root or set VG_SOURCE_DIR";
  EXPECT_EQ(DefaultDocument(), file);
}

TEST(DefaultDocument, ExplainsTheEnvironmentFirst) {
  std::string_view doc = DefaultDocument();
  size_t example = doc.find("VEILGATE_GENERAL__BIND_DNS_OVER_UDP=0.0.0.0:5555");
  ASSERT_NE(example, std::string_view::npos);
  EXPECT_LT(example, doc.find("general:"));
  for (const auto& line : lines(doc.substr(0, doc.find("general:"))))
    EXPECT_TRUE(line.empty() || line.starts_with("#")) << line;
}

TEST(DefaultDocument, EveryKeyReadsItsDefault) {
  testing::Environment noEnv({});
  auto tree = BuildTreeFromDocument(nullptr, "", noEnv.Block());
  ASSERT_TRUE(tree.has_value()) << tree.error().Message();
  for (const auto& c : kDefaults) {
    SCOPED_TRACE(c.key);
    EXPECT_TRUE(tree->Has(c.key));
    EXPECT_EQ(render(*tree, c), c.want);
  }
}

TEST(DefaultDocument, PassedBackAsTheFileReproducesTheDefaults) {
  testing::Environment noEnv({});
  std::string doc(DefaultDocument());
  auto tree = BuildTreeFromDocument(&doc, "default.yaml", noEnv.Block());
  ASSERT_TRUE(tree.has_value()) << tree.error().Message();
  for (const auto& c : kDefaults) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(render(*tree, c), c.want);
  }
}

TEST(DefaultDocument, KeysInOrderEachAfterAComment) {
  auto all = lines(DefaultDocument());
  size_t at = 0;
  for (const auto& c : kDefaults) {
    SCOPED_TRACE(c.key);
    std::string_view key(c.key);
    std::string leaf(key.substr(key.rfind('.') + 1));
    size_t depth = std::count(key.begin(), key.end(), '.');
    std::string wanted = std::string(2 * depth, ' ') + leaf + ":";
    size_t found = at;
    while (found < all.size() && !all[found].starts_with(wanted)) ++found;
    ASSERT_LT(found, all.size()) << "missing or out of order";
    ASSERT_GT(found, 0u);
    std::string_view before = all[found - 1];
    while (before.starts_with(' ')) before.remove_prefix(1);
    EXPECT_TRUE(before.starts_with("#")) << "no comment before " << c.key;
    at = found + 1;
  }
}

TEST(DefaultDocument, OnlyTheTwoSections) {
  auto tree = testing::YAMLTree(DefaultDocument());
  EXPECT_EQ(tree.Root().map.size(), 2u);
  EXPECT_TRUE(tree.Sub("general").Root().IsMap());
  EXPECT_EQ(tree.Sub("acl").Root().map.size(), 4u);
}

}  // namespace
}  // namespace veilgate::conf
