#include "acl/geoip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/quote.h"
#include "lists_test_support.h"

namespace veilgate::acl {
namespace {

using ::testing::ElementsAre;
using testing::EndpointOf;
using testing::HttpServer;
using ::testing::IsEmpty;
using testing::JoinLines;
using testing::kWait;
using testing::LogLines;
using testing::MakeTree;
using testing::RaceDecidersAgainstRewrites;
using testing::ReadFile;
using testing::TempDir;

// The test databases, written once for the whole suite by the Perl writer:
// 192.0.2.0/24 US, 198.51.100.0/24 CA, 203.0.113.0/24 NL, 100.64.0.0/10 a
// record without country, 2001:db8::/32 US, 2001:db8:ca::/48 CA (IPv6 tree);
// 192.0.2.0/24 US, 198.51.100.0/24 CA (IPv4-only tree).
class GeoIPListTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dbDir_ = new TempDir();
    std::string cmd =
        "perl '" + testing::SourceDir() + "/tests/acl/make_test_mmdb.pl' '" + dbDir_->Path() + "'";
    written_ = dbDir_->Ok() && std::system(cmd.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    delete dbDir_;
    dbDir_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(written_) << "make_test_mmdb.pl failed (is libmaxmind-db-writer-perl installed?)";
    ASSERT_TRUE(dir_.Ok());
    ASSERT_TRUE(log_.Ok());
  }

  static std::string v6() { return dbDir_->File("country6.mmdb"); }
  static std::string v4() { return dbDir_->File("country4.mmdb"); }

  std::unique_ptr<GeoIPList> loaded(const std::string& db, std::vector<std::string> blocked = {},
                                    std::vector<std::string> allowed = {}) {
    auto list = std::make_unique<GeoIPList>(log::Logger());
    list->BlockedCountries = std::move(blocked);
    list->AllowedCountries = std::move(allowed);
    if (!db.empty()) {
      list->Path = db;
      Status st = list->loadMMDB();
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    }
    return list;
  }

  static Decision decide(GeoIPList& list, const Endpoint& src, Decision incoming = {}) {
    ConnInfo info;
    info.SrcIP = src;
    info.Decision = incoming;
    EXPECT_TRUE(list.Decide(info).has_value());
    return info.Decision;
  }

  static TempDir* dbDir_;
  static bool written_;
  TempDir dir_;
  LogLines log_;
};

TempDir* GeoIPListTest::dbDir_ = nullptr;
bool GeoIPListTest::written_ = false;

// ---- outcomes of checkGeoIPSkip ----------------------------------------------------

enum class DB { None, V6, V4 };

struct SkipCase {
  const char* name;
  DB db;
  std::vector<std::string> blocked;  // as configured after lower-casing
  std::vector<std::string> allowed;
  const char* client;
  bool passes;
};

const SkipCase kSkipCases[] = {
    // The rows of the decision table.
    {"no_database_passes", DB::None, {}, {}, "192.0.2.1", true},
    {"failed_lookup_rejects", DB::V4, {"us"}, {"us"}, "2001:db8::1", false},
    {"blocked_code_rejects", DB::V6, {"us"}, {}, "192.0.2.1", false},
    {"blocked_wins_over_allowed", DB::V6, {"us"}, {"us"}, "192.0.2.1", false},
    {"allowed_code_passes", DB::V6, {}, {"us"}, "192.0.2.1", true},
    {"unlisted_code_passes_when_blocked_not_empty", DB::V6, {"us"}, {}, "198.51.100.1", true},
    {"unlisted_code_rejected_when_blocked_empty", DB::V6, {}, {"us"}, "198.51.100.1", false},
    // Further cases.
    {"both_lists_empty_rejects_everyone", DB::V6, {}, {}, "192.0.2.1", false},
    {"no_record_passes_when_blocked_not_empty", DB::V6, {"cn"}, {}, "127.0.0.1", true},
    {"no_record_rejected_when_blocked_empty", DB::V6, {}, {"us"}, "127.0.0.1", false},
    {"record_without_country_like_no_record", DB::V6, {"cn"}, {}, "100.64.1.1", true},
    {"record_without_country_rejected", DB::V6, {}, {"us"}, "100.64.1.1", false},
    {"ipv6_client", DB::V6, {}, {"us"}, "2001:db8::1", true},
    {"ipv6_more_specific_network", DB::V6, {"ca"}, {"us"}, "2001:db8:ca::1", false},
    {"ipv4_mapped_client_is_ipv4", DB::V6, {}, {"us"}, "::ffff:192.0.2.1", true},
    {"ipv4_mapped_client_in_ipv4_database", DB::V4, {}, {"ca"}, "::ffff:198.51.100.1", true},
    {"ipv4_database_ipv4_client", DB::V4, {"us"}, {}, "192.0.2.1", false},
    {"zoned_client_lookup_fails", DB::V6, {"cn"}, {}, "fe80::1%eth0", false},
};

class GeoIPSkipTest : public GeoIPListTest, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(GeoIPSkipTest, Decides) {
  const SkipCase& c = GetParam();
  std::string db = c.db == DB::None ? std::string() : c.db == DB::V6 ? v6() : v4();
  auto list = loaded(db, c.blocked, c.allowed);
  Endpoint src = EndpointOf(c.client);
  EXPECT_EQ(list->checkGeoIPSkip(src), c.passes);
  for (Decision incoming : {Decision{}, kAccept, kProxyIP, kOverride, kOriginIP}) {
    EXPECT_EQ(decide(*list, src, incoming), c.passes ? incoming : kReject) << "incoming " << incoming;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, GeoIPSkipTest, ::testing::ValuesIn(kSkipCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GeoIPListTest, SourceWithoutAddressIsRejected) {
  auto list = loaded(v6(), {"cn"});
  EXPECT_FALSE(list->checkGeoIPSkip(Endpoint{}));
  EXPECT_EQ(log_.Count("INF", "failed to get the geolocation of ip "), 1u);
}

TEST_F(GeoIPListTest, GetCountry) {
  auto list = loaded(v6());
  const struct {
    const char* address;
    bool ok;
    const char* code;
  } cases[] = {
      {"203.0.113.9", true, "NL"},    {"2001:db8::1", true, "US"},
      {"2001:db8:ca::9", true, "CA"}, {"127.0.0.1", true, ""},
      {"100.64.0.1", true, ""},       {"::1", true, ""},
      {"not-an-ip", false, ""},       {"", false, ""},
      {"203.0.113.9:80", false, ""},  {"fe80::1%eth0", false, ""},
  };
  for (const auto& c : cases) {
    Result<std::string> code = list->getCountry(c.address);
    ASSERT_EQ(code.has_value(), c.ok) << c.address;
    if (c.ok) {
      EXPECT_EQ(*code, c.code) << c.address;
    }
  }
  Result<std::string> inV4 = loaded(v4())->getCountry("2001:db8::1");
  EXPECT_FALSE(inV4.has_value());
  EXPECT_FALSE(loaded("")->getCountry("192.0.2.1").has_value());
}

// ---- messages ---------------------------------------------------------------------------

TEST_F(GeoIPListTest, LoadMessages) {
  GeoIPList list{log::Logger()};
  list.Path = v6();
  ASSERT_TRUE(list.loadMMDB().has_value());
  size_t size = ReadFile(v6()).size();
  EXPECT_THAT(log_.Lines(), ElementsAre("INF > loading the geoip db from file/url",  //
                                        "INF > (re)loading file: " + v6(),
                                        fmt::format("INF > geolocation database with {} bytes loaded", size),
                                        "INF > Loaded MMDB"));
}

TEST_F(GeoIPListTest, DecideMessages) {
  auto list = loaded(v6(), {"us"});
  ConnInfo info;
  info.SrcIP = EndpointOf("192.0.2.1", 40000);
  info.Domain = "shop.example.com";
  info.Decision = kProxyIP;
  ConnInfo before = info;
  ASSERT_TRUE(list->Decide(info).has_value());
  EXPECT_EQ(info.Decision, kReject);
  ConnInfo passing;
  passing.SrcIP = EndpointOf("198.51.100.1", 40001);
  ConnInfo passingBefore = passing;
  ASSERT_TRUE(list->Decide(passing).has_value());

  std::vector<std::string> lines = log_.Lines();
  std::vector<std::string> decideLines(lines.end() - 7, lines.end());
  EXPECT_THAT(decideLines, ElementsAre("DBG > deciding on geoip acl conn=" + Quote(before.String()),
                                       "DBG > incoming tcp connection from ip 192.0.2.1 and country us",
                                       "INF > rejecting connection from ip 192.0.2.1:40000",
                                       "DBG > decided on geoip acl conn=" + Quote(info.String()),
                                       "DBG > deciding on geoip acl conn=" + Quote(passingBefore.String()),
                                       "DBG > incoming tcp connection from ip 198.51.100.1 and country ca",
                                       "DBG > decided on geoip acl conn=" + Quote(passing.String())));
}

TEST_F(GeoIPListTest, FailedLookupMessages) {
  auto list = loaded(v4(), {"us"});
  EXPECT_FALSE(list->checkGeoIPSkip(EndpointOf("2001:db8::1", 853)));
  EXPECT_EQ(log_.Count("DBG", "incoming tcp connection from ip 2001:db8::1 and country "), 1u);
  EXPECT_EQ(log_.Count("INF", "failed to get the geolocation of ip 2001:db8::1"), 1u);
}

TEST_F(GeoIPListTest, NoDatabaseSaysNothing) {
  GeoIPList list{log::Logger()};
  EXPECT_TRUE(list.checkGeoIPSkip(EndpointOf("192.0.2.1")));
  for (const std::string& line : log_.Lines()) EXPECT_FALSE(line.starts_with("INF")) << line;
}

// ---- the running list ------------------------------------------------------------------

conf::Tree geoTree(const std::string& path, const std::string& interval, std::vector<std::string> blocked,
                   std::vector<std::string> allowed, int64_t priority = 10) {
  return MakeTree({{"acl.geoip.enabled", testing::Bool(true)},
                   {"acl.geoip.priority", testing::Int(priority)},
                   {"acl.geoip.path", testing::Text(path)},
                   {"acl.geoip.blocked", testing::TextList(std::move(blocked))},
                   {"acl.geoip.allowed", testing::TextList(std::move(allowed))},
                   {"acl.geoip.refresh_interval", testing::Text(interval)}});
}

TEST_F(GeoIPListTest, ConfiguredCodesAreLowerCased) {
  GeoIPList list;
  ASSERT_TRUE(list.ConfigAndStart(log::Logger(), geoTree(v6(), "1h", {"Us", "ÇA"}, {"NL"})).has_value());
  ASSERT_TRUE(list.WaitForLoadsForTest(1, kWait));
  EXPECT_EQ(list.Name(), "geoip");
  EXPECT_EQ(list.Priority(), 10u);
  EXPECT_EQ(list.Refresh, std::chrono::hours(1));
  EXPECT_THAT(list.BlockedCountries, ElementsAre("us", "ça"));
  EXPECT_THAT(list.AllowedCountries, ElementsAre("nl"));
  EXPECT_FALSE(list.checkGeoIPSkip(EndpointOf("192.0.2.1")));
  EXPECT_TRUE(list.checkGeoIPSkip(EndpointOf("198.51.100.1")));
  list.Stop();
}

TEST_F(GeoIPListTest, FirstLoadFailureIsFinal) {
  const struct {
    const char* name;
    std::string path;
    std::string error;
  } cases[] = {
      {"missing file", dir_.File("missing.mmdb"),
       "open " + dir_.File("missing.mmdb") + ": no such file or directory"},
      {"empty path", "", "open : no such file or directory"},
  };
  for (const auto& c : cases) {
    LogLines log;
    GeoIPList list;
    ASSERT_TRUE(list.ConfigAndStart(log::Logger(), geoTree(c.path, "1ms", {}, {})).has_value());
    ASSERT_TRUE(list.WaitForLoadsForTest(1, kWait));
    list.Stop();
    EXPECT_EQ(list.LoadsForTest(), 1u) << c.name;
    EXPECT_THAT(log.With("ERR", "failed to initialize geoip"),
                ElementsAre("ERR > failed to initialize geoip error=" + Quote(c.error)))
        << c.name;
    EXPECT_TRUE(list.checkGeoIPSkip(EndpointOf("192.0.2.1"))) << c.name;  // fails open
  }
}

TEST_F(GeoIPListTest, InvalidDatabasesAreRefused) {
  std::string good = ReadFile(v6());
  std::string garbage(300, '\0');
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 37 + 11);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"garbage", garbage},
      {"html page", "<html><body>404 Not Found</body></html>\n"},
      {"truncated", good.substr(0, good.size() / 2)},
      {"metadata cut off", good.substr(0, good.size() - 20)},
  };
  for (const auto& c : cases) {
    GeoIPList list{log::Logger()};
    list.Path = dir_.Write("bad.mmdb", c.bytes);
    Status st = list.loadMMDB();
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_TRUE(st.error().Message().starts_with("invalid MaxMind DB: "))
        << c.name << ": " << st.error().Message();
    EXPECT_TRUE(list.checkGeoIPSkip(EndpointOf("192.0.2.1"))) << c.name;
  }
}

TEST_F(GeoIPListTest, DamagedDatabaseNeverCrashesALookup) {
  // Each byte of the search tree and data section damaged in turn: opening may
  // still succeed, and lookups then answer or fail, but never read astray.
  std::string good = ReadFile(v6());
  const char* clients[] = {"192.0.2.1",  "198.51.100.1", "203.0.113.9",
                           "100.64.1.1", "2001:db8::1",  "127.0.0.1"};
  log::SetMinLevel(log::Level::Warn);
  size_t opened = 0;
  for (size_t at = 0; at + 200 < good.size(); at += 3) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x5a);
    GeoIPList list{log::Logger()};
    list.Path = dir_.Write("damaged.mmdb", bad);
    if (!list.loadMMDB().has_value()) continue;
    ++opened;
    for (const char* client : clients) (void)list.getCountry(client);
  }
  log::SetMinLevel(log::Level::Debug);
  EXPECT_GT(opened, 0u);
}

TEST_F(GeoIPListTest, URLDatabaseAndFailedReloadKeepsTheOld) {
  HttpServer server;
  ASSERT_TRUE(server.Ok());
  server.Redirect("/geo", "/country6.mmdb");
  server.Serve("/country6.mmdb",
               {200, "OK", {"Content-Type: application/octet-stream"}, ReadFile(v6()), std::nullopt});
  std::string url = server.URL("/geo");
  GeoIPList list;
  ASSERT_TRUE(list.ConfigAndStart(log::Logger(), geoTree(url, "5ms", {}, {"us"})).has_value());
  ASSERT_TRUE(list.WaitForLoadsForTest(1, kWait));
  EXPECT_TRUE(list.checkGeoIPSkip(EndpointOf("2001:db8::1")));
  EXPECT_THAT(log_.Lines(), ::testing::IsSupersetOf(
                                std::vector<std::string>{"INF > geoip db path is a URL, trying to fetch",
                                                         "INF > (re)fetching " + url, "INF > Loaded MMDB"}));

  // The database now answers with an HTML error page.
  server.Redirect("/geo", "/gone");
  ASSERT_TRUE(list.WaitForLoadsForTest(list.LoadsForTest() + 2, kWait));
  EXPECT_TRUE(list.checkGeoIPSkip(EndpointOf("2001:db8::1")));
  EXPECT_FALSE(list.checkGeoIPSkip(EndpointOf("198.51.100.1")));
  list.Stop();
  std::vector<std::string> warned = log_.With("WRN", "failed to reload MMDB");
  ASSERT_FALSE(warned.empty());
  EXPECT_TRUE(warned[0].starts_with("WRN > failed to reload MMDB error=\"invalid MaxMind DB: ")) << warned[0];
}

TEST_F(GeoIPListTest, UnreachableURLIsAFailedFirstLoad) {
  testing::ClosedPort closed;
  GeoIPList list;
  ASSERT_TRUE(
      list.ConfigAndStart(log::Logger(), geoTree(closed.URL("/geo.mmdb"), "1ms", {}, {})).has_value());
  ASSERT_TRUE(list.WaitForLoadsForTest(1, kWait));
  list.Stop();
  EXPECT_EQ(list.LoadsForTest(), 1u);
  std::vector<std::string> failed = log_.With("ERR", "failed to initialize geoip");
  ASSERT_THAT(failed, ::testing::SizeIs(1));
  EXPECT_TRUE(
      failed[0].starts_with("ERR > failed to initialize geoip error=\"Get \\\"" + closed.URL("/geo.mmdb")))
      << failed[0];
  // The request failure itself is not logged apart.
  EXPECT_EQ(log_.CountLevel("ERR"), 1u);
}

TEST_F(GeoIPListTest, ReloadPicksUpAChangedFile) {
  std::string path = dir_.Write("live.mmdb", ReadFile(v4()));
  GeoIPList list;
  ASSERT_TRUE(list.ConfigAndStart(log::Logger(), geoTree(path, "10ms", {"cn"}, {})).has_value());
  ASSERT_TRUE(list.WaitForLoadsForTest(1, kWait));
  EXPECT_FALSE(list.checkGeoIPSkip(EndpointOf("2001:db8::1")));  // IPv6 in an IPv4-only database

  dir_.Write("live.mmdb", ReadFile(v6()));
  ASSERT_TRUE(list.WaitForLoadsForTest(list.LoadsForTest() + 2, kWait));
  EXPECT_TRUE(list.checkGeoIPSkip(EndpointOf("2001:db8::1")));
  list.Stop();
}

TEST_F(GeoIPListTest, IntervalRules) {
  {
    GeoIPList list;
    Status st = list.ConfigAndStart(log::Logger(), geoTree(v6(), "-1h", {}, {}));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "acl.geoip.refresh_interval must not be negative");
  }
  {
    GeoIPList list;
    ASSERT_TRUE(list.ConfigAndStart(log::Logger(), geoTree(v6(), "0s", {}, {}, -1)).has_value());
    ASSERT_TRUE(list.WaitForLoadsForTest(1, kWait));
    list.Stop();
    EXPECT_EQ(list.LoadsForTest(), 1u);
    EXPECT_EQ(list.Priority(), UINT64_MAX);
    EXPECT_EQ(log_.Count("INF", "refresh_interval is 0s: the database is loaded once and never reloaded"),
              1u);
  }
}

TEST_F(GeoIPListTest, ConcurrentDecisionsDuringReloads) {
  std::string path = dir_.Write("hot.mmdb", ReadFile(v6()));
  log::SetMinLevel(log::Level::Warn);
  GeoIPList list;
  ASSERT_TRUE(list.ConfigAndStart(log::Logger(), geoTree(path, "1ms", {"us"}, {})).has_value());
  ASSERT_TRUE(list.WaitForLoadsForTest(1, kWait));

  const std::string v4bytes = ReadFile(v4());
  const std::string v6bytes = ReadFile(v6());
  std::atomic<bool> wrong{false};
  RaceDecidersAgainstRewrites(
      [&] {
        Endpoint us = EndpointOf("192.0.2.1");
        Endpoint ca = EndpointOf("198.51.100.1");
        for (int i = 0; i < 5000; ++i) {
          if (decide(list, us, kProxyIP) != kReject) wrong = true;   // US in both databases
          if (decide(list, ca, kProxyIP) != kProxyIP) wrong = true;  // CA in both
        }
      },
      [&](int i) { dir_.Write("hot.mmdb", i % 2 ? v6bytes : v4bytes); });
  list.Stop();
  log::SetMinLevel(log::Level::Debug);
  EXPECT_FALSE(wrong.load());
}

}  // namespace
}  // namespace veilgate::acl
