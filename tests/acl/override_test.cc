// The override list: its decisions, its rule table with the DoH rule, the
// certificate pair it hands the DoH server, and its loopback servers, which
// it starts for real (bound on ports the system chose).
#include "acl/override.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "lists_test_support.h"

namespace veilgate::acl {
namespace {

using testing::Int;
using testing::LogLines;
using testing::MakeTree;
using testing::TempDir;
using testing::Text;

// Keeps each key whole. MakeTree splits setting paths at their dots, so a rule for
// "shop.example.com" given as a path would end up as three nested maps instead of one entry.
conf::Node Map(const std::map<std::string, std::string>& entries) {
  conf::Node n = conf::Node::OfMap();
  for (const auto& [k, v] : entries) n.map[k] = conf::Node::OfText(v);
  return n;
}

// Tells whether something listens on the loopback port. The error_code overload turns a refused
// connection into false instead of an exception, and the socket closes on return.
bool canConnect(uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// Points TMPDIR at a fresh folder for one test, where generated pairs go.
class OverrideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.Ok());
    const char* old = std::getenv("TMPDIR");
    // Copied before setenv runs, since that call may invalidate the pointer getenv returned. The
    // optional keeps "not set" apart from "set but empty".
    if (old) oldTmp_ = old;
    ::setenv("TMPDIR", tmp_.Path().c_str(), 1);
  }
  // The environment belongs to the whole process, so a variable that wasn't set before has to be
  // removed again, not left pointing at a deleted folder.
  void TearDown() override {
    if (oldTmp_)
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

  // A started list from acl.override settings; udp is general.bind_dns_over_udp.
  std::unique_ptr<OverrideList> start(std::vector<std::pair<std::string, conf::Node>> settings,
                                      std::string udp = "127.0.0.1:53") {
    // Callers give short keys, so "priority" becomes "acl.override.priority". The general setting
    // is added after this loop because it must not get the prefix.
    for (auto& s : settings) s.first = "acl.override." + s.first;
    settings.emplace_back("general.bind_dns_over_udp", Text(udp));
    auto list = std::make_unique<OverrideList>();
    auto started = list->ConfigAndStart(log::Logger(), MakeTree(std::move(settings)));
    // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros work only in functions that
    // return void. The error is read only when the check fails.
    EXPECT_TRUE(started) << started.error().Message();
    return list;
  }

  // Exists before start is called, so the messages of the list's own start-up are captured as
  // well.
  LogLines log_;
  TempDir tmp_;
  std::optional<std::string> oldTmp_;
};

TEST_F(OverrideTest, DecidesOverrideForRuleNamesWithAnyTrailingDot) {
  auto list =
      start({{"rules", Map({{"shop.example.com", "192.0.2.10:443"}, {"dot.example.com.", "192.0.2.11:443"}})},
             {"doh_sni", Text("")}});
  const uint16_t port = list->ForwarderPort();
  // The system picks the port, so it can't be known beforehand; a value other than 0 shows that
  // the forwarder was bound.
  ASSERT_NE(port, 0);
  EXPECT_TRUE(canConnect(port));

  // The incoming decision stands for that of an earlier list. It must be replaced on a match and
  // come out unchanged otherwise.
  struct Case {
    const char* domain;
    Decision incoming;
    bool overridden;
  };
  const Case cases[] = {
      {"shop.example.com.", "", true},  // a DNS question
      {"shop.example.com", "", true},   // a TLS server name
      {"dot.example.com", "", true},    // the rule's dot is not compared
      {"dot.example.com.", "", true},
      {"shop.example.com", kReject, true},  // replaces whatever came before
      {"shop.example.com", kOriginIP, true},
      {"Shop.Example.com.", "", false},        // case matters
      {"Shop.Example.com.", kProxyIP, false},  // and the decision stays
      {"example.com", kReject, false},
      {"www.shop.example.com", "", false},  // whole names only
      {"shop.example.com..", "", false},    // only one dot is taken off
      {"", "", false},
  };
  for (const Case& c : cases) {
    ConnInfo info;
    info.Domain = c.domain;
    info.Decision = c.incoming;
    // Decide returns true whether or not a rule matched, so the outcome has to be read from info.
    ASSERT_TRUE(list->Decide(info));
    if (c.overridden) {
      EXPECT_EQ(info.Decision, kOverride) << c.domain;
      EXPECT_EQ(info.DstIP.String(), "127.0.0.1:" + std::to_string(port)) << c.domain;
    } else {
      EXPECT_EQ(info.Decision, c.incoming) << c.domain;
      // Without a match the destination stays as it was built, with no valid address.
      EXPECT_FALSE(info.DstIP.ip.IsValid()) << c.domain;
    }
  }
  // Both lines are logged once per call, matched or not, which makes 12 of each for this table.
  EXPECT_EQ(log_.Count("DBG", "deciding on override acl"), std::size(cases));
  EXPECT_EQ(log_.Count("DBG", "decided on override acl"), std::size(cases));
  // No DoH server was started in this setup, so its port is still 0.
  EXPECT_EQ(list->DohPort(), 0);
  EXPECT_EQ(list->Rules().size(), 2u);
  EXPECT_EQ(log_.Count("INF", "adding override rule shop.example.com -> 192.0.2.10:443"), 1u);
  // The log shows the rule's name as configured, including the dot that the comparison ignores.
  EXPECT_EQ(log_.Count("INF", "adding override rule dot.example.com. -> 192.0.2.11:443"), 1u);
  EXPECT_EQ(
      log_.Count("INF", "certificate was not provided, generating a self signed cert in temp directory"), 0u);
}

TEST_F(OverrideTest, NameAndPriority) {
  // The signed setting is taken over as unsigned, so -1 wraps around to 2^64 - 1, the largest
  // priority there is.
  auto list = start({{"priority", Int(-1)}, {"doh_sni", Text("")}});
  EXPECT_EQ(list->Name(), "override");
  EXPECT_EQ(list->Priority(), std::numeric_limits<uint64_t>::max());  // after every other list
}

TEST_F(OverrideTest, DoHRuleJoinsOrReplacesTheTable) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> rules;
    size_t size;
  };
  // The last case configures two rules, one of them under the DoH name. That one is overwritten,
  // not added to, so the size is 2 and not 3.
  const Case cases[] = {
      {"empty table", {}, 1},
      {"beside a rule", {{"shop.example.com", "192.0.2.10:443"}}, 2},
      {"replacing a rule",
       {{"doh.example.test", "192.0.2.10:443"}, {"shop.example.com", "192.0.2.10:443"}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto list = start({{"rules", Map(c.rules)}, {"doh_sni", Text("doh.example.test")}});
    ASSERT_NE(list->DohPort(), 0);
    EXPECT_TRUE(canConnect(list->DohPort()));
    EXPECT_EQ(list->Rules().size(), c.size);
    EXPECT_EQ(list->Rules().at("doh.example.test"), "127.0.0.1:" + std::to_string(list->DohPort()));

    ConnInfo doh;
    doh.Domain = "doh.example.test";
    ASSERT_TRUE(list->Decide(doh));
    EXPECT_EQ(doh.Decision, kOverride);
    // A counter-check: the DoH rule must not catch names other than its own.
    ConnInfo other;
    other.Domain = "other.example.test";
    ASSERT_TRUE(list->Decide(other));
    EXPECT_EQ(other.Decision, "");
  }
}

TEST_F(OverrideTest, CertificatePairOfTheDoHServer) {
  // A pair of our own, usable by the DoH server.
  TempDir own;
  // Kept in a separate folder, so a generated pair written to TMPDIR can be neither confused with
  // this one nor overwrite it.
  const std::string cert = own.File("own.crt"), key = own.File("own.key");
  // Needs the openssl program on the PATH. -nodes leaves the key unencrypted, so it can be loaded
  // without a passphrase.
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                         "-subj /CN=doh.example.test -keyout " +
                         key + " -out " + cert + " >/dev/null 2>&1")
                            .c_str()),
            0);
  // The generated files are named after the DoH name and land in TMPDIR, which the fixture has
  // pointed at tmp_.
  const std::string generatedCert = tmp_.File("doh.example.test.crt");
  const std::string generatedKey = tmp_.File("doh.example.test.key");

  struct Case {
    const char* what;
    std::string cert, key;
    bool generated;
  };
  // Half a pair counts as none: a given certificate would not match a newly generated key, so both
  // paths are replaced together.
  const Case cases[] = {
      {"both given", cert, key, false},
      {"none given", "", "", true},
      {"only the certificate", cert, "", true},
      {"only the key", "", key, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The log keeps growing over the loop, so each case is measured against the count before it;
    // the totals run 0, 1, 2, 3.
    const size_t before =
        log_.Count("INF", "certificate was not provided, generating a self signed cert in temp directory");
    auto list =
        start({{"doh_sni", Text("doh.example.test")}, {"tls_cert", Text(c.cert)}, {"tls_key", Text(c.key)}});
    EXPECT_EQ(list->TLSCert(), c.generated ? generatedCert : cert);
    EXPECT_EQ(list->TLSKey(), c.generated ? generatedKey : key);
    EXPECT_EQ(
        log_.Count("INF", "certificate was not provided, generating a self signed cert in temp directory"),
        before + (c.generated ? 1 : 0));
  }
  // Checked after the lists of the loop have been destroyed, so the generated files must outlive
  // them.
  EXPECT_TRUE(std::filesystem::exists(generatedCert));
  EXPECT_TRUE(std::filesystem::exists(generatedKey));
}

TEST_F(OverrideTest, AnUnusablePairStopsTheStart) {
  // Built by hand, because start() treats a failed start as a test failure.
  OverrideList list;
  auto started =
      list.ConfigAndStart(log::Logger(), MakeTree({{"acl.override.doh_sni", Text("doh.example.test")},
                                                   {"acl.override.tls_cert", Text(tmp_.File("missing.crt"))},
                                                   {"acl.override.tls_key", Text(tmp_.File("missing.key"))},
                                                   {"general.bind_dns_over_udp", Text("127.0.0.1:53")}}));
  // Both paths are given, so nothing is generated in their place; the missing files have to
  // surface as an error.
  ASSERT_FALSE(started);
  // Only the file name is looked for, so the message may word the failure freely as long as it
  // says which file was the trouble.
  EXPECT_NE(started.error().Message().find("missing.crt"), std::string::npos) << started.error().Message();
}

}  // namespace
}  // namespace veilgate::acl
