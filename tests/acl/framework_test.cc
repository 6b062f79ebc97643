// The chain walk, the registry order and StartACLs, with small fake lists
// that record what they were given and what they saw.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "acl/acl.h"
#include "conf/tree.h"
#include "log/logger.h"
#include "support/log_capture.h"

namespace veilgate::acl {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

// What a fake list does when asked.
struct FakeBehaviour {
  std::string name;
  std::string writes;  // decision written by Decide; empty writes nothing
  std::optional<std::string> decideError;
  std::optional<std::string> startError;
  uint64_t priority = 0;  // used when the list is not started from a tree
};

// Every Decide call appends "name saw <decision>" here, so a test sees both
// the order of the walk and what each list found written before it.
using Trace = std::vector<std::string>;

class FakeList : public ACL {
 public:
  FakeList(FakeBehaviour b, Trace* trace) : b_(std::move(b)), priority_(b_.priority), trace_(trace) {}

  Status ConfigAndStart(const log::Logger& logger, const conf::Tree& tree) override {
    ++starts;
    context = logger.Context();
    // Like the real lists: read the own keys from the whole tree, the
    // priority as a signed number kept as its unsigned equivalent.
    priority_ = static_cast<uint64_t>(tree.Int(fmt::format("acl.{}.priority", b_.name)));
    marker = tree.Text("general.test_marker");
    VG_INFO(logger, "fake list configured");
    if (b_.startError) return Fail(*b_.startError);
    return Ok();
  }

  Status Decide(ConnInfo& info) override {
    if (trace_)
      trace_->push_back(fmt::format("{} saw {}", b_.name, info.Decision.empty() ? "-" : info.Decision));
    if (b_.decideError) return Fail(*b_.decideError);
    if (!b_.writes.empty()) info.Decision = b_.writes;
    return Ok();
  }

  std::string_view Name() const override { return b_.name; }
  uint64_t Priority() const override { return priority_; }
  void Stop() override {}

  int starts = 0;
  std::vector<std::pair<std::string, std::string>> context;
  std::string marker;

 private:
  FakeBehaviour b_;
  uint64_t priority_;
  Trace* trace_;
};

std::vector<std::string> namesOf(const Chain& chain) {
  std::vector<std::string> names;
  for (const auto& entry : chain) names.emplace_back(entry->Name());
  return names;
}

// Builds the configuration tree from a YAML document, through the same
// layering as the program (defaults first), with an empty environment.
conf::Tree treeFrom(const std::string& yaml) {
  auto dir = std::filesystem::temp_directory_path();
  std::string path = (dir / fmt::format("acl-framework-{}.yaml", ::getpid())).string();
  {
    std::ofstream out(path);
    out << yaml;
  }
  char* emptyEnv[] = {nullptr};
  auto tree = conf::BuildTree(path, emptyEnv);
  std::filesystem::remove(path);
  EXPECT_TRUE(tree.has_value()) << (tree ? "" : tree.error().Message());
  return tree ? *tree : conf::Tree();
}

// ---------------------------------------------------------------- chain walk

struct WalkCase {
  const char* title;
  std::vector<FakeBehaviour> chain;
  std::string_view wantDecision;
  std::optional<std::string> wantError;
  Trace wantTrace;
};

const WalkCase kWalkCases[] = {
    {"empty chain accepts", {}, kAccept, std::nullopt, {}},
    {"no list writes: decision stays empty",
     {{.name = "geoip"}, {.name = "override"}},
     "",
     std::nullopt,
     {"geoip saw -", "override saw -"}},
    {"a later list overwrites an earlier one",
     {{.name = "geoip", .writes = "Reject"},
      {.name = "domain", .writes = "ProxyIP"},
      {.name = "override", .writes = "Override"}},
     kOverride,
     std::nullopt,
     {"geoip saw -", "domain saw Reject", "override saw ProxyIP"}},
    {"a silent later list keeps the earlier decision",
     {{.name = "domain", .writes = "OriginIP"}, {.name = "override"}},
     kOriginIP,
     std::nullopt,
     {"domain saw -", "override saw OriginIP"}},
    {"no early stop on Reject",
     {{.name = "cidr", .writes = "Reject"}, {.name = "geoip"}},
     kReject,
     std::nullopt,
     {"cidr saw -", "geoip saw Reject"}},
    {"an error stops the walk",
     {{.name = "cidr", .decideError = "cannot examine source"}, {.name = "domain", .writes = "ProxyIP"}},
     "",
     "cannot examine source",
     {"cidr saw -"}},
    {"an error keeps what was written before it",
     {{.name = "geoip", .writes = "Reject"},
      {.name = "cidr", .decideError = "boom"},
      {.name = "override", .writes = "Override"}},
     kReject,
     "boom",
     {"geoip saw -", "cidr saw Reject"}},
};

TEST(MakeDecisionTest, WalksTheChainInOrder) {
  for (const WalkCase& c : kWalkCases) {
    SCOPED_TRACE(c.title);
    Trace trace;
    Chain chain;
    for (const FakeBehaviour& b : c.chain) chain.push_back(std::make_shared<FakeList>(b, &trace));

    ConnInfo info;
    info.Domain = "shop.example.";
    Status st = MakeDecision(info, chain);

    if (c.wantError) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), *c.wantError);
    } else {
      EXPECT_TRUE(st.has_value());
    }
    EXPECT_EQ(info.Decision, c.wantDecision);
    EXPECT_THAT(trace, ElementsAreArray(c.wantTrace));
  }
}

TEST(MakeDecisionTest, EmptyChainOverwritesAnEarlierValueWithAccept) {
  ConnInfo info;
  info.Decision = kReject;
  ASSERT_TRUE(MakeDecision(info, Chain{}).has_value());
  EXPECT_EQ(info.Decision, kAccept);
}

// ---------------------------------------------------------------- texts

TEST(EndpointTest, PrintsHostPortWithIPv6InBrackets) {
  struct Case {
    const char* ip;  // nullptr: no address
    uint16_t port;
    const char* want;
  };
  const Case kCases[] = {
      {"192.0.2.1", 53, "192.0.2.1:53"},
      {"2001:db8::1", 443, "[2001:db8::1]:443"},
      {"fe80::1%eth0", 80, "[fe80::1%eth0]:80"},
      {"127.0.0.1", 0, "127.0.0.1:0"},
      {nullptr, 0, ":0"},
  };
  for (const Case& c : kCases) {
    Endpoint e;
    if (c.ip) e.ip = *net::IP::Parse(c.ip);
    e.port = c.port;
    EXPECT_EQ(e.String(), c.want);
  }
}

TEST(ConnInfoTest, RendersAllFourFieldsOnOneLine) {
  ConnInfo info;
  info.SrcIP = {*net::IP::Parse("198.51.100.7"), 5353};
  info.Domain = "shop.example.";
  info.Decision = kProxyIP;
  EXPECT_EQ(info.String(), "{SrcIP:198.51.100.7:5353 DstIP::0 Domain:shop.example. Decision:ProxyIP}");

  info.DstIP = {*net::IP::Parse("2001:db8::5"), 8443};
  info.Decision = {};
  EXPECT_EQ(info.String(),
            "{SrcIP:198.51.100.7:5353 DstIP:[2001:db8::5]:8443 Domain:shop.example. Decision:}");
}

// ---------------------------------------------------------------- registry

TEST(RegistryTest, PositionsFixTheOrderWhateverTheRegistrationOrder) {
  ResetRegistryForTest({});
  RegisterKind(3, std::make_shared<FakeList>(FakeBehaviour{.name = "override"}, nullptr));
  RegisterKind(1, std::make_shared<FakeList>(FakeBehaviour{.name = "domain"}, nullptr));
  RegisterKind(0, std::make_shared<FakeList>(FakeBehaviour{.name = "cidr"}, nullptr));
  RegisterKind(2, std::make_shared<FakeList>(FakeBehaviour{.name = "geoip"}, nullptr));
  EXPECT_THAT(namesOf(Registry()), ElementsAre("cidr", "domain", "geoip", "override"));

  // Out-of-range positions and empty instances are not registered.
  RegisterKind(4, std::make_shared<FakeList>(FakeBehaviour{.name = "extra"}, nullptr));
  RegisterKind(-1, std::make_shared<FakeList>(FakeBehaviour{.name = "extra"}, nullptr));
  RegisterKind(0, nullptr);
  EXPECT_THAT(namesOf(Registry()), ElementsAre("cidr", "domain", "geoip", "override"));
  ResetRegistryForTest({});
}

// ---------------------------------------------------------------- StartACLs

// A fresh registry of four fakes in registry order; fails the named list's start.
std::vector<std::shared_ptr<FakeList>> installFakes(const std::string& failing = "") {
  std::vector<std::shared_ptr<FakeList>> fakes;
  for (const char* name : {"cidr", "domain", "geoip", "override"}) {
    FakeBehaviour b{.name = name};
    if (name == failing) b.startError = "cannot start " + failing;
    fakes.push_back(std::make_shared<FakeList>(b, nullptr));
  }
  ResetRegistryForTest(Chain(fakes.begin(), fakes.end()));
  return fakes;
}

struct OrderCase {
  const char* title;
  std::string yaml;
  std::vector<std::string> wantOrder;
};

const OrderCase kOrderCases[] = {
    {"nothing enabled: empty chain", "general:\n  log_level: info\n", {}},
    {"default priorities",
     "acl:\n  cidr: {enabled: true}\n  domain: {enabled: true}\n  geoip: {enabled: true}\n"
     "  override: {enabled: true}\n",
     {"geoip", "domain", "cidr", "override"}},
    {"equal priorities keep registry order, whatever the file's order",
     "acl:\n  override: {enabled: true, priority: 5}\n  geoip: {enabled: true, priority: 5}\n"
     "  domain: {enabled: true, priority: 5}\n  cidr: {enabled: true, priority: 5}\n",
     {"cidr", "domain", "geoip", "override"}},
    {"priority -1 after priority 1000",
     "acl:\n  cidr: {enabled: true, priority: -1}\n  domain: {enabled: true, priority: 1000}\n",
     {"domain", "cidr"}},
    {"disabled and missing lists are skipped",
     "acl:\n  cidr: {enabled: false}\n  geoip: {enabled: true}\n",
     {"geoip"}},
    {"zero sorts first",
     "acl:\n  override: {enabled: true, priority: 0}\n  geoip: {enabled: true, priority: 1}\n",
     {"override", "geoip"}},
};

TEST(StartACLsTest, StartsEnabledListsSortedByUnsignedPriority) {
  for (const OrderCase& c : kOrderCases) {
    SCOPED_TRACE(c.title);
    support::LogCapture logs(support::Levels::All);
    auto fakes = installFakes();
    StartResult r = StartACLs(log::Logger(), treeFrom(c.yaml));
    EXPECT_FALSE(r.error.has_value());
    EXPECT_THAT(namesOf(r.chain), ElementsAreArray(c.wantOrder));
    for (const std::string& name : c.wantOrder)
      EXPECT_THAT(logs.Text(), HasSubstr(fmt::format(" INF > started ACL: '{}'\n", name)));
  }
  ResetRegistryForTest({});
}

TEST(StartACLsTest, EmptyChainFromNoEnabledListAccepts) {
  installFakes();
  support::LogCapture logs(support::Levels::All);
  StartResult r = StartACLs(log::Logger(), treeFrom("acl:\n  geoip: {enabled: false}\n"));
  ASSERT_FALSE(r.error.has_value());
  ConnInfo info;
  ASSERT_TRUE(MakeDecision(info, r.chain).has_value());
  EXPECT_EQ(info.Decision, kAccept);
  ResetRegistryForTest({});
}

TEST(StartACLsTest, EachListGetsAChildLoggerAndTheWholeTree) {
  auto fakes = installFakes();
  support::LogCapture logs(support::Levels::All);
  StartResult r = StartACLs(log::Logger().With("service", "main"),
                            treeFrom("general:\n  test_marker: whole-tree\n"
                                     "acl:\n  domain: {enabled: true}\n  override: {enabled: true}\n"));
  ASSERT_FALSE(r.error.has_value());
  const FakeList& domain = *fakes[1];
  EXPECT_EQ(domain.starts, 1);
  EXPECT_THAT(domain.context, ElementsAre(Pair("service", "main"), Pair("acl", "domain")));
  EXPECT_EQ(domain.marker, "whole-tree");  // a key outside "acl" is readable
  EXPECT_THAT(logs.Text(), HasSubstr(" INF > fake list configured acl=domain service=main\n"));
  EXPECT_THAT(logs.Text(), HasSubstr(" INF > fake list configured acl=override service=main\n"));
  EXPECT_THAT(logs.Text(), HasSubstr(" INF > started ACL: 'domain' service=main\n"));
  EXPECT_EQ(fakes[0]->starts, 0);  // cidr disabled
  ResetRegistryForTest({});
}

TEST(StartACLsTest, AFailingListReturnsItsErrorAndTheListsStartedBeforeItUnsorted) {
  auto fakes = installFakes("geoip");
  support::LogCapture logs(support::Levels::All);
  // By priority domain would come before cidr; the partial chain is not sorted.
  StartResult r =
      StartACLs(log::Logger(), treeFrom("acl:\n  cidr: {enabled: true, priority: 30}\n"
                                        "  domain: {enabled: true, priority: 20}\n"
                                        "  geoip: {enabled: true}\n  override: {enabled: true}\n"));
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->Message(), "cannot start geoip");
  EXPECT_THAT(namesOf(r.chain), ElementsAre("cidr", "domain"));
  EXPECT_EQ(fakes[3]->starts, 0);  // entries after the failure are not looked at

  const std::string text = logs.Text();
  EXPECT_THAT(text, HasSubstr(" WRN > failed to start ACL geoip with error cannot start geoip\n"));
  EXPECT_THAT(text, HasSubstr(" INF > started ACL: 'cidr'\n"));
  EXPECT_THAT(text, HasSubstr(" INF > started ACL: 'domain'\n"));
  EXPECT_THAT(text, Not(HasSubstr("started ACL: 'geoip'")));
  EXPECT_THAT(text, Not(HasSubstr("acl=override")));
  ResetRegistryForTest({});
}

}  // namespace
}  // namespace veilgate::acl
