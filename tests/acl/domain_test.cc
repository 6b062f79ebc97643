/*
 * Checks the domain list, which sends a connection through the proxy when its name is listed by
 * prefix, suffix or full name, and to the origin otherwise. Most tests write a list file through
 * the fixture, load it synchronously and compare the decision, the record and the log with
 * literals. Others fetch the list over HTTP, or start the worker that reloads it at an interval.
 * With the worker running, a test waits for a number of finished loads before it relies on the
 * contents, and stops the worker before it counts loads or log lines exactly.
 */
#include "acl/domain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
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

class DomainListTest : public ::testing::Test {
 protected:
  // If either check fails, GoogleTest does not run the test body, so later failures are not blamed
  // on the list.
  void SetUp() override {
    ASSERT_TRUE(dir_.Ok());
    ASSERT_TRUE(log_.Ok());
  }

  // A list loaded once, synchronously, from a file holding lines.
  std::unique_ptr<DomainList> loaded(const std::vector<std::string>& lines) {
    auto list = std::make_unique<DomainList>(log::Logger());
    std::string path = dir_.Write("domains.csv", JoinLines(lines));
    Status st = list->LoadDomainsCsv(path);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return list;
  }

  // Leaves the source and destination unset, since the outcome follows from the name and the
  // incoming decision. A test that looks at the destination or the logged record fills in a
  // ConnInfo itself.
  static std::string_view decide(DomainList& list, std::string_view name, std::string_view incoming = {}) {
    ConnInfo info;
    info.Domain = name;
    info.Decision = incoming;
    EXPECT_TRUE(list.Decide(info).has_value());
    return info.Decision;
  }

  TempDir dir_;
  LogLines log_;
};

// ---- outcomes ------------------------------------------------------------------

struct DomainOutcomeCase {
  const char* name;
  // A line with two fields and an unknown kind keeps its first field as a full name:
  // "example.com., fqdn" lists "example.com.". With any other number of fields the whole line is
  // the name, so "a.example.,fqdn,x." lists just that text and not "a.example.".
  std::vector<std::string> lines;
  // Lower-cased and given a final dot before the lookup: "Shop.Example.COM" is looked up as
  // "shop.example.com.". A name that already ends in a dot stays as it is, and the empty name
  // becomes ".", which an entry "." matches. This is why suffix and full-name entries without the
  // final dot match nothing.
  const char* domain;
  // Holds for each incoming decision except kReject, so the table needs no column for the incoming
  // value.
  Decision outcome;
};

// Prefixes and suffixes are compared as text, not label by label, so "example.com." also covers
// badexample.com. Only the longest candidate is looked at, and its last given kind decides. For
// "food.example" that is "foo", which a later line turned into a full name, so the answer is
// kOriginIP although the shorter "fo" is a prefix. An empty prefix entry does not match
// everything; it lists nothing.
const DomainOutcomeCase kDomainOutcomes[] = {
    {"suffix_matches_subdomain", {"example.com.,suffix"}, "shop.example.com", kProxyIP},
    {"suffix_matches_itself", {"example.com.,suffix"}, "example.com.", kProxyIP},
    {"suffix_is_plain_text_not_label", {"example.com.,suffix"}, "badexample.com", kProxyIP},
    {"suffix_other_domain", {"example.com.,suffix"}, "example.org", kOriginIP},
    {"suffix_without_dot_never_matches", {"example.com,suffix"}, "shop.example.com", kOriginIP},
    {"fqdn_any_letter_case", {"shop.example.com.,fqdn"}, "Shop.Example.COM", kProxyIP},
    {"fqdn_with_dot", {"shop.example.com.,fqdn"}, "shop.example.com.", kProxyIP},
    {"fqdn_without_dot_never_matches", {"shop.example.com,fqdn"}, "shop.example.com", kOriginIP},
    {"prefix_label", {"ads,prefix"}, "ads.example.com", kProxyIP},
    {"prefix_plain_text", {"ads,prefix"}, "adsl.example.net", kProxyIP},
    {"line_lower_cased_first", {"Example.COM.,FQDN"}, "example.com", kProxyIP},
    {"unknown_kind_taken_as_fqdn", {"example.com., fqdn"}, "example.com", kProxyIP},
    {"one_field_taken_as_fqdn", {"shop.example.com."}, "shop.example.com", kProxyIP},
    {"only_longest_prefix_counts", {"foo,prefix", "foo,fqdn", "fo,prefix"}, "food.example", kOriginIP},
    {"empty_file", {}, "shop.example.com", kOriginIP},
    // Beyond the basic table: the same rules in other shapes.
    {"only_longest_suffix_counts",
     {"example.com.,suffix", "shop.example.com.,suffix", "shop.example.com.,fqdn"},
     "www.shop.example.com",
     kOriginIP},
    {"shorter_suffix_when_longest_absent",
     {"example.com.,suffix", "shop.example.com.,fqdn"},
     "www.example.com",
     kProxyIP},
    {"prefix_redefined_later_as_prefix", {"foo,fqdn", "foo,prefix"}, "food.example", kProxyIP},
    {"three_fields_whole_line_fqdn", {"a.example.,fqdn,x."}, "a.example.,fqdn,x.", kProxyIP},
    {"three_fields_first_not_entry", {"a.example.,fqdn,x."}, "a.example.", kOriginIP},
    {"unicode_fqdn_lower_cased", {"BÜCHER.example.,fqdn"}, "bücher.EXAMPLE", kProxyIP},
    {"unicode_suffix_reversed_by_code_point", {"éxample.com.,suffix"}, "shop.ÉXAMPLE.com", kProxyIP},
    {"unicode_prefix", {"ü,prefix"}, "Übung.example", kProxyIP},
    {"empty_name", {"shop.example.com.,fqdn"}, "", kOriginIP},
    {"dot_fqdn_matches_empty_name", {".,fqdn"}, "", kProxyIP},
    {"empty_prefix_entry_lists_nothing", {",prefix"}, "anything.example", kOriginIP},
    {"crlf_lines", {"shop.example.com.,fqdn\r"}, "shop.example.com", kProxyIP},
};

class DomainOutcomeTest : public DomainListTest, public ::testing::WithParamInterface<DomainOutcomeCase> {};

// One loaded list answers all six calls of a row, so a decision must not alter the list either.
TEST_P(DomainOutcomeTest, Decides) {
  const DomainOutcomeCase& c = GetParam();
  auto list = loaded(c.lines);
  for (Decision incoming : {Decision{}, kAccept, kOverride, kOriginIP, kProxyIP}) {
    EXPECT_EQ(decide(*list, c.domain, incoming), c.outcome) << "incoming " << incoming;
  }
  // A rejection from an earlier list is never lifted.
  EXPECT_EQ(decide(*list, c.domain, kReject), kReject);
}

INSTANTIATE_TEST_SUITE_P(Table, DomainOutcomeTest, ::testing::ValuesIn(kDomainOutcomes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DomainListTest, NothingListedBeforeTheFirstLoad) {
  // An unloaded list still decides: it sends every name to the origin, whereas the CIDR list
  // leaves the decision alone while it has no entries.
  DomainList list{log::Logger()};
  EXPECT_EQ(decide(list, "shop.example.com"), kOriginIP);
  // Asks the lookup directly, so the name is written here in the dotted lower-case form that
  // entries have.
  EXPECT_FALSE(list.inDomainList("shop.example.com."));
}

// ---- Decide's record handling and messages ------------------------------------

TEST_F(DomainListTest, RejectKeptWithUnspecifiedDestination) {
  auto list = loaded({"shop.example.com.,fqdn"});
  ConnInfo info;
  info.Domain = "shop.example.com";
  info.Decision = kReject;
  info.DstIP = Endpoint{*net::IP::Parse("192.0.2.10"), 443};
  ASSERT_TRUE(list->Decide(info).has_value());
  EXPECT_EQ(info.Decision, kReject);
  EXPECT_EQ(info.DstIP.ip, *net::IP::Parse("0.0.0.0"));
  EXPECT_EQ(info.DstIP.ip.Zone(), "");
  EXPECT_EQ(info.DstIP.port, 0);
}

TEST_F(DomainListTest, OverrideIsOverwritten) {
  auto list = loaded({"shop.example.com.,fqdn"});
  ConnInfo info;
  info.Domain = "shop.example.com";
  info.Decision = kOverride;
  info.DstIP = Endpoint{*net::IP::Parse("192.0.2.10"), 443};
  ASSERT_TRUE(list->Decide(info).has_value());
  // An override gets no protection from this list; of the incoming decisions only kReject
  // survives.
  EXPECT_EQ(info.Decision, kProxyIP);
  EXPECT_EQ(info.DstIP.String(), "192.0.2.10:443");  // only a rejection resets it
}

TEST_F(DomainListTest, DecideLogsOnEntryAndExit) {
  auto list = loaded({"shop.example.com.,fqdn"});
  ConnInfo info;
  info.SrcIP = Endpoint{*net::IP::Parse("192.0.2.1"), 5353};
  info.Domain = "shop.example.com";
  ConnInfo before = info;
  ASSERT_TRUE(list->Decide(info).has_value());
  // Built from the copy made before the first call, since info already carries a decision by now
  // and would change the expected entry line.
  ConnInfo other = before;
  other.Domain = "other.example";
  ConnInfo afterOther = other;
  ASSERT_TRUE(list->Decide(afterOther).has_value());

  // The entry lines show the records as passed in, the exit lines further down show them with the
  // decision filled in. Comparing both lists whole also fixes the order and rules out extra lines.
  EXPECT_THAT(log_.With("DBG", "deciding on domain acl"),
              ElementsAre("DBG > deciding on domain acl conn=" + Quote(before.String()),
                          "DBG > deciding on domain acl conn=" + Quote(other.String())));
  EXPECT_THAT(log_.With("DBG", "domain going through proxy: shop.example.com"), ::testing::SizeIs(1));
  EXPECT_THAT(log_.With("DBG", "domain not going through proxy: other.example"), ::testing::SizeIs(1));
  EXPECT_THAT(log_.With("DBG", "decided on domain acl"),
              ElementsAre("DBG > decided on domain acl conn=" + Quote(info.String()),
                          "DBG > decided on domain acl conn=" + Quote(afterOther.String())));
}

// ---- loading ----------------------------------------------------------------------

TEST_F(DomainListTest, LoadMessages) {
  // The eight lines are eight distinct entries: one prefix, two suffixes and five full names,
  // among them "a,b,c" and the empty line. "Suffix" and "Shop." cause no message because lines are
  // lower-cased before the kind is compared.
  auto list = std::make_unique<DomainList>(log::Logger());
  std::string path = dir_.Write("domains.csv", JoinLines({
                                                   "ads,prefix",
                                                   "example.com.,suffix",
                                                   "example.org.,Suffix",
                                                   "Shop.Example.com.,fqdn",
                                                   "example.net., fqdn",
                                                   "bare.example.",
                                                   "a,b,c",
                                                   "",
                                               }));
  ASSERT_TRUE(list->LoadDomainsCsv(path).has_value());
  EXPECT_THAT(log_.Lines(), ElementsAre("INF > Loading the domain from file/url",  //
                                        "INF > (re)loading file: " + path,         //
                                        "INF > example.net., fqdn is not a valid line, assuming FQDN",
                                        "INF > bare.example. is not a valid line, assuming FQDN",
                                        "INF > a,b,c is not a valid line, assuming FQDN",
                                        "INF >  is not a valid line, assuming FQDN",
                                        "INF > " + path + " loaded with 1 prefix, 2 suffix and 5 fqdn"));
}

TEST_F(DomainListTest, CountsDistinctEntries) {
  // The expected numbers equal the distinct names less the prefixes and suffixes. In the second
  // row "a" and "b." are two names, and taking off 1 prefix and 1 suffix leaves 0 fqdn, although
  // both were last given as fqdn.
  const struct {
    const char* name;
    std::vector<std::string> lines;
    const char* summary;  // after the path
  } cases[] = {
      {"repeated lines",
       {"a.,fqdn", "a.,fqdn", "b,prefix", "b,prefix", "c.,suffix", "c.,suffix"},
       " loaded with 1 prefix, 1 suffix and 1 fqdn"},
      {"later kind replaces earlier in the map but not in the trees",
       {"a,prefix", "a,fqdn", "b.,suffix", "b.,fqdn"},
       " loaded with 1 prefix, 1 suffix and 0 fqdn"},
      {"letter case folded", {"A.,fqdn", "a.,FQDN"}, " loaded with 0 prefix, 0 suffix and 1 fqdn"},
      {"empty file", {}, " loaded with 0 prefix, 0 suffix and 0 fqdn"},
  };
  for (const auto& c : cases) {
    // A capture for this row alone, since all rows load the same path. The variable does not hide
    // the namespace in log::Logger(), because a name before :: is looked up only among namespaces
    // and types.
    LogLines log;
    DomainList list{log::Logger()};
    std::string path = dir_.Write("count.csv", JoinLines(c.lines));
    ASSERT_TRUE(list.LoadDomainsCsv(path).has_value());
    EXPECT_EQ(log.Count("INF", path + c.summary), 1u) << c.name;
  }
}

TEST_F(DomainListTest, MissingFileKeepsTheListInForce) {
  auto list = loaded({"shop.example.com.,fqdn"});
  std::string missing = dir_.File("missing.csv");
  Status st = list->LoadDomainsCsv(missing);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "open " + missing + ": no such file or directory");
  // An empty list installed by the failed load would answer kOriginIP here.
  EXPECT_EQ(decide(*list, "shop.example.com"), kProxyIP);
}

TEST_F(DomainListTest, OverlongSecondLineInstallsTheFirstAlone) {
  // The second line is 70,006 bytes long and ends the reading. The load still counts as a success
  // and installs what came before it, so the third entry is absent and the summary speaks of one
  // name, with no warning to tell of the rest.
  auto list = loaded({"first.example.,fqdn", std::string(70000, 'x') + ".,fqdn", "third.example.,fqdn"});
  EXPECT_EQ(decide(*list, "first.example"), kProxyIP);
  EXPECT_EQ(decide(*list, "third.example"), kOriginIP);
  EXPECT_EQ(log_.CountLevel("WRN") + log_.CountLevel("ERR"), 0u);
  EXPECT_EQ(log_.Count("INF", dir_.File("domains.csv") + " loaded with 0 prefix, 0 suffix and 1 fqdn"), 1u);
}

TEST_F(DomainListTest, BinaryGarbageLoadsWithoutHarm) {
  std::mt19937 rng(20240501);
  std::string garbage(1 << 20, '\0');
  for (char& c : garbage) c = static_cast<char>(rng());
  // A few valid lines among the noise still count.
  garbage = "ok.example.,fqdn\n" + garbage + "\nads,prefix\n";
  std::string path = dir_.Write("garbage.csv", garbage);
  log::SetMinLevel(log::Level::Warn);  // one message per garbage line is not the point here
  DomainList list{log::Logger()};
  Status st = list.LoadDomainsCsv(path);
  // Put back before the assertion below can return early, so that later tests find their debug and
  // info lines again.
  log::SetMinLevel(log::Level::Debug);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(decide(list, "ok.example"), kProxyIP);
  for (int i = 0; i < 2000; ++i) {
    // Zero to 39 arbitrary bytes, mostly not valid UTF-8, to exercise the lower-casing and the
    // reversal of names by code point.
    std::string name(rng() % 40, '\0');
    for (char& c : name) c = static_cast<char>(rng());
    Decision d = decide(list, name);
    // Either answer is accepted, as a random name may happen to match an entry; the point is that
    // the call returns one of the two.
    EXPECT_TRUE(d == kProxyIP || d == kOriginIP);
  }
}

// ---- URLs -------------------------------------------------------------------------

TEST_F(DomainListTest, URLListIsFetched) {
  HttpServer server;
  ASSERT_TRUE(server.Ok());
  server.Redirect("/domains", "/v2/domains.csv");
  // The lines end in CRLF, so the carriage return must be dropped before the kind is compared, or
  // both would be taken for unknown kinds.
  server.Serve("/v2/domains.csv", {200, "OK", {}, "shop.example.com.,fqdn\r\nads,prefix\r\n", std::nullopt});
  DomainList list{log::Logger()};
  std::string url = server.URL("/domains");
  ASSERT_TRUE(list.LoadDomainsCsv(url).has_value());
  // Read before the decisions, which log lines of their own. The expected messages name the
  // configured URL, not the one it redirects to.
  std::vector<std::string> loadLines = log_.Lines();
  EXPECT_EQ(decide(list, "shop.example.com"), kProxyIP);
  EXPECT_EQ(decide(list, "ads.example"), kProxyIP);
  EXPECT_THAT(loadLines,
              ElementsAre("INF > Loading the domain from file/url",  //
                          "INF > domain list is a URL, trying to fetch", "INF > (re)fetching URL: " + url,
                          "INF > " + url + " loaded with 1 prefix, 0 suffix and 1 fqdn"));
}

TEST_F(DomainListTest, NotFoundPageReplacesTheList) {
  HttpServer server;
  ASSERT_TRUE(server.Ok());
  auto list = loaded({"shop.example.com.,fqdn"});
  // Nothing is registered under this path, so the server answers with an HTML page. The load does
  // not treat that as a failure: the page is parsed like any list, its four distinct lines become
  // full names, and the earlier entries are gone.
  std::string url = server.URL("/gone.csv");
  ASSERT_TRUE(list->LoadDomainsCsv(url).has_value());
  EXPECT_EQ(decide(*list, "shop.example.com"), kOriginIP);
  EXPECT_EQ(log_.Count("INF", "<html> is not a valid line, assuming FQDN"), 1u);
  EXPECT_EQ(log_.Count("INF", "</html> is not a valid line, assuming FQDN"), 1u);
  EXPECT_EQ(log_.Count("INF", url + " loaded with 0 prefix, 0 suffix and 4 fqdn"), 1u);
}

TEST_F(DomainListTest, UnreachableURLFailsAndKeepsTheList) {
  testing::ClosedPort closed;
  auto list = loaded({"shop.example.com.,fqdn"});
  Status st = list->LoadDomainsCsv(closed.URL("/domains.csv"));
  ASSERT_FALSE(st.has_value());
  // The load itself logs the fetch error, once. Without any response there is nothing to parse, so
  // the old entries stay, unlike after a page for a missing path.
  EXPECT_EQ(log_.Count("ERR", st.error().Message()), 1u);
  EXPECT_EQ(decide(*list, "shop.example.com"), kProxyIP);
}

// ---- the running list ------------------------------------------------------------------

conf::Tree domainTree(const std::string& path, const std::string& interval, int64_t priority = 20) {
  // Takes the interval as text, so that a test can pass a zero or negative one as a configuration
  // file would.
  return MakeTree({{"acl.domain.enabled", testing::Bool(true)},
                   {"acl.domain.priority", testing::Int(priority)},
                   {"acl.domain.path", testing::Text(path)},
                   {"acl.domain.refresh_interval", testing::Text(interval)}});
}

TEST_F(DomainListTest, ReloadPicksUpAChangedFile) {
  std::string path = dir_.Write("live.csv", "old.example.,fqdn\n");
  DomainList list;
  ASSERT_TRUE(list.ConfigAndStart(log::Logger().With("acl", "domain"), domainTree(path, "10ms")).has_value());
  EXPECT_EQ(list.Name(), "domain");
  EXPECT_EQ(list.Priority(), 20u);
  // The start copies the settings into the list's public fields, with "10ms" parsed to a duration.
  EXPECT_EQ(list.Path, path);
  EXPECT_EQ(list.RefreshInterval, std::chrono::milliseconds(10));
  ASSERT_TRUE(list.WaitForLoadsForTest(1, kWait));
  EXPECT_EQ(decide(list, "old.example"), kProxyIP);

  dir_.Write("live.csv", "new.example.,fqdn\n");
  // Two more loads: the second surely started after the rewrite.
  ASSERT_TRUE(list.WaitForLoadsForTest(list.LoadsForTest() + 2, kWait));
  EXPECT_EQ(decide(list, "old.example"), kOriginIP);
  EXPECT_EQ(decide(list, "new.example"), kProxyIP);
  list.Stop();
  // The first load and the two waited for each log this line; more may have run before Stop, so
  // the count is a lower bound.
  EXPECT_GE(log_.Count("INF", "(re)loading file: " + path), 3u);
}

TEST_F(DomainListTest, ZeroIntervalLoadsOnce) {
  std::string path = dir_.Write("once.csv", "once.example.,fqdn\n");
  DomainList list;
  ASSERT_TRUE(list.ConfigAndStart(log::Logger(), domainTree(path, "0s")).has_value());
  ASSERT_TRUE(list.WaitForLoadsForTest(1, kWait));
  // Waits out the worker first, so that a second load would have shown up in the exact count
  // below.
  list.Stop();
  EXPECT_EQ(list.LoadsForTest(), 1u);
  EXPECT_EQ(decide(list, "once.example"), kProxyIP);
  EXPECT_EQ(log_.Count("INF", "refresh_interval is 0s: the list is loaded once and never reloaded"), 1u);
}

TEST_F(DomainListTest, NegativeIntervalIsRefused) {
  DomainList list;
  Status st = list.ConfigAndStart(log::Logger(), domainTree(dir_.File("x.csv"), "-1m"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "acl.domain.refresh_interval must not be negative");
  // Stop must also be callable after a refused start. The count of 0 shows that the interval is
  // checked before any load is tried.
  list.Stop();
  EXPECT_EQ(list.LoadsForTest(), 0u);
}

TEST_F(DomainListTest, NegativePriorityStoredUnsigned) {
  DomainList list;
  ASSERT_TRUE(list.ConfigAndStart(log::Logger(), domainTree(dir_.File("x.csv"), "0s", -1)).has_value());
  list.Stop();
  // Signed -1 becomes 2^64 - 1 on conversion; the start does not refuse it.
  EXPECT_EQ(list.Priority(), UINT64_MAX);
}

TEST_F(DomainListTest, FailedLoadsAreWarned) {
  std::string path = dir_.File("missing.csv");
  DomainList list;
  ASSERT_TRUE(list.ConfigAndStart(log::Logger(), domainTree(path, "5ms")).has_value());
  // Two attempts are needed to see both messages: the first failure is logged as "failed to load",
  // the later ones as "failed to reload".
  ASSERT_TRUE(list.WaitForLoadsForTest(2, kWait));
  list.Stop();
  std::string why = Quote("open " + path + ": no such file or directory");
  EXPECT_THAT(log_.With("WRN", "failed to load domain list"),
              ElementsAre("WRN > failed to load domain list error=" + why));
  // Contains and not ElementsAre, because at 5ms further attempts may fail before Stop takes
  // effect, each with its own line.
  EXPECT_THAT(log_.With("WRN", "failed to reload domain list"),
              ::testing::Contains("WRN > failed to reload domain list error=" + why));
  EXPECT_EQ(decide(list, "anything.example"), kOriginIP);
}

TEST_F(DomainListTest, UnreachableURLIsLoggedTwice) {
  testing::ClosedPort closed;
  DomainList list;
  ASSERT_TRUE(list.ConfigAndStart(log::Logger(), domainTree(closed.URL("/d.csv"), "0s")).has_value());
  ASSERT_TRUE(list.WaitForLoadsForTest(1, kWait));
  list.Stop();
  std::vector<std::string> errors;
  for (const std::string& line : log_.Lines())
    if (line.starts_with("ERR > ")) errors.push_back(line.substr(6));
  // Fatal, since errors[0] is read next. The same text must appear twice in all: once as the
  // fetch's error and once quoted in the worker's warning.
  ASSERT_THAT(errors, ::testing::SizeIs(1));
  EXPECT_THAT(log_.With("WRN", "failed to load domain list"),
              ElementsAre("WRN > failed to load domain list error=" + Quote(errors[0])));
}

TEST_F(DomainListTest, StopBeforeStartAndTwice) {
  DomainList list;
  list.Stop();
  std::string path = dir_.Write("s.csv", "a.,fqdn\n");
  // With an interval of an hour the worker is waiting when Stop is called, so Stop has to cut that
  // wait short for the test to finish.
  ASSERT_TRUE(list.ConfigAndStart(log::Logger(), domainTree(path, "1h")).has_value());
  ASSERT_TRUE(list.WaitForLoadsForTest(1, kWait));
  list.Stop();
  // A second Stop finds nothing left to stop and must simply return.
  list.Stop();
  EXPECT_EQ(list.LoadsForTest(), 1u);
}

TEST_F(DomainListTest, ConcurrentDecisionsDuringReloads) {
  // Two versions of the list share "both.example."; each decision must see
  // one whole version, never a mixture or a freed one.
  const std::string v1 = "both.example.,fqdn\nv1.example.,fqdn\nads,prefix\n";
  const std::string v2 = "both.example.,fqdn\nv2.example.,suffix\n";
  std::string path = dir_.Write("hot.csv", v1);
  // Drops the debug and info lines, which tens of thousands of decisions and a reload every
  // millisecond would otherwise produce.
  log::SetMinLevel(log::Level::Warn);
  DomainList list;
  ASSERT_TRUE(list.ConfigAndStart(log::Logger(), domainTree(path, "1ms")).has_value());
  ASSERT_TRUE(list.WaitForLoadsForTest(1, kWait));

  std::atomic<bool> wrong{false};
  RaceDecidersAgainstRewrites(
      [&] {
        for (int i = 0; i < 20000; ++i) {
          // Listed in both versions, so any other answer means that the lookup saw an incomplete
          // list.
          if (decide(list, "both.example") != kProxyIP) wrong = true;
          // "v1.example" is listed only in the first version, and "x.v2.example" only in the
          // second through its suffix. Which one is in force is not known at this point, so both
          // answers are allowed.
          Decision d = decide(list, i % 2 ? "v1.example" : "x.v2.example");
          if (d != kProxyIP && d != kOriginIP) wrong = true;
        }
      },
      [&](int i) { dir_.Write("hot.csv", i % 2 ? v1 : v2); });
  uint64_t loads = list.LoadsForTest();
  list.Stop();
  // Restored after Stop, so the worker cannot log its frequent loads at the lower level.
  log::SetMinLevel(log::Level::Debug);
  EXPECT_FALSE(wrong.load());
  EXPECT_GE(loads, 1u);
}

}  // namespace
}  // namespace veilgate::acl
