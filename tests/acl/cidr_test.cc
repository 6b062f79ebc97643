/*
 * Checks the CIDR access list from the outside: a list is written to a temporary directory or
 * served over HTTP, loaded, and then asked about client addresses, with the decisions, errors and
 * log lines compared to literals. The fixture supplies the directory and the log capture, and its
 * two helpers do the loading and the deciding for most tests. The tests of the parser and of the
 * merged network set work one level lower and need neither. The last group starts the list's own
 * reload worker, so there a test first waits for a load before it decides, and stops the worker
 * before it reads final counts.
 */
#include "acl/cidr.h"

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

class CIDRListTest : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp makes GoogleTest skip the test body, so a directory or log capture
  // that could not be set up is reported as such and not as a wrong decision.
  void SetUp() override {
    ASSERT_TRUE(dir_.Ok());
    ASSERT_TRUE(log_.Ok());
  }

  // Loads on the calling thread, with no worker involved, so the sets are in force when this
  // returns. Each call rewrites the same cidr.csv. The check is EXPECT because ASSERT needs a
  // function returning void; its message is evaluated only on failure, so st.error() is not
  // touched after a good load.
  std::unique_ptr<CIDRList> loaded(const std::vector<std::string>& lines) {
    auto list = std::make_unique<CIDRList>(log::Logger());
    std::string path = dir_.Write("cidr.csv", JoinLines(lines));
    Status st = list->LoadCIDRCSV(path);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return list;
  }

  // Runs one decision on a fresh record and expects Decide itself to succeed; a test that wants an
  // error has to call Decide directly. The default incoming value is the empty one, meaning that
  // nothing has been decided yet.
  static std::string_view decide(CIDRList& list, const Endpoint& src, std::string_view incoming = {}) {
    ConnInfo info;
    info.SrcIP = src;
    info.Domain = "shop.example.com";
    info.Decision = incoming;
    Status st = list.Decide(info);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return info.Decision;
  }

  TempDir dir_;
  LogLines log_;
};

// ---- outcomes ------------------------------------------------------------------

struct CIDROutcomeCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  std::vector<std::string> lines;
  const char* client;
  uint16_t port;
  Decision incoming;
  Decision outcome;
};

const std::vector<std::string> kAllowTenRejectRest = {"10.0.0.0/8,allow", "0.0.0.0/0,reject"};

const CIDROutcomeCase kCIDROutcomes[] = {
    {"allowed_undecided_becomes_accept", kAllowTenRejectRest, "10.1.1.1", 53, {}, kAccept},
    {"rejected_network", kAllowTenRejectRest, "192.0.2.1", 53, kProxyIP, kReject},
    {"ipv6_client_not_in_ipv4_networks", kAllowTenRejectRest, "2001:db8::1", 53, kProxyIP, kProxyIP},
    {"bare_ipv4_is_its_host", {"192.0.2.7,reject"}, "192.0.2.7", 53, {}, kReject},
    {"bare_ipv4_neighbour_untouched", {"192.0.2.7,reject"}, "192.0.2.8", 53, {}, {}},
    {"bare_ipv6_is_its_slash_32", {"2001:db8::1,reject"}, "2001:db8:ffff::5", 53, {}, kReject},
    {"action_not_exactly_allow", {"192.0.2.0/24,Allow"}, "192.0.2.1", 53, kProxyIP, kReject},
    {"action_is_the_rest_of_the_line", {"192.0.2.0/24,allow,extra"}, "192.0.2.1", 53, kProxyIP, kReject},
    {"line_without_comma_rejects", {"192.0.2.0/24"}, "192.0.2.1", 53, {}, kReject},
    {"earlier_rejection_stands", {"192.0.2.0/24,allow"}, "192.0.2.1", 53, kReject, kReject},
    {"empty_list_leaves_decision", {}, "192.0.2.1", 53, kProxyIP, kProxyIP},
    // Beyond the basic table.
    {"allow_cancels_own_reject",
     {"192.0.2.0/24,reject", "192.0.2.0/25,allow"},
     "192.0.2.1",
     53,
     kOriginIP,
     kOriginIP},
    {"allow_outside_reject_part",
     {"192.0.2.0/24,reject", "192.0.2.0/25,allow"},
     "192.0.2.200",
     53,
     kOriginIP,
     kReject},
    {"leading_space_is_reject", {"192.0.2.0/24, allow"}, "192.0.2.1", 53, kProxyIP, kReject},
    {"allowed_keeps_incoming", {"192.0.2.0/24,allow"}, "192.0.2.1", 53, kOverride, kOverride},
    {"http_port_zero", {"192.0.2.7,reject"}, "192.0.2.7", 0, {}, kReject},
    {"host_bits_ignored", {"10.1.2.3/8,reject"}, "10.200.0.1", 53, {}, kReject},
    {"leading_zero_length", {"10.0.0.0/08,reject"}, "10.200.0.1", 53, {}, kReject},
    {"length_too_long_skipped", {"10.0.0.0/33,reject"}, "10.0.0.1", 53, {}, {}},
    {"leading_zero_octet_skipped", {"010.0.0.1,reject"}, "10.0.0.1", 53, {}, {}},
    {"ipv4_mapped_client_as_ipv4", {"10.0.0.0/8,reject"}, "::ffff:10.1.1.1", 53, {}, kReject},
    {"ipv6_network_never_sees_ipv4", {"::ffff:0:0/96,reject"}, "10.1.1.1", 53, {}, {}},
    {"ipv6_network_never_sees_mapped", {"::ffff:0:0/96,reject"}, "::ffff:10.1.1.1", 53, {}, {}},
    {"ipv6_catch_all", {"::/0,reject"}, "2001:db8::1", 53, {}, kReject},
    {"ipv6_catch_all_spares_ipv4", {"::/0,reject"}, "192.0.2.1", 53, {}, {}},
    {"ipv4_top_address", {"0.0.0.0/0,reject"}, "255.255.255.255", 53, {}, kReject},
    {"ipv6_top_address", {"::/0,reject"}, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 53, {}, kReject},
    {"zoned_client_matches_nothing", {"fe80::/10,reject"}, "fe80::1%eth0", 53, {}, {}},
    {"crlf_lines", {"192.0.2.7,reject\r"}, "192.0.2.7", 53, {}, kReject},
    {"crlf_allow", {"192.0.2.0/24,allow\r", "0.0.0.0/0,reject"}, "192.0.2.7", 53, {}, kAccept},
};

// WithParamInterface adds the parameter without a second ::testing::Test base, so the table tests
// can use the fixture's helpers.
class CIDROutcomeTest : public CIDRListTest, public ::testing::WithParamInterface<CIDROutcomeCase> {};

TEST_P(CIDROutcomeTest, Decides) {
  const CIDROutcomeCase& c = GetParam();
  auto list = loaded(c.lines);
  EXPECT_EQ(decide(*list, EndpointOf(c.client, c.port), c.incoming), c.outcome);
}

// Named rows can be run alone, for example with the filter
// Table/CIDROutcomeTest.Decides/rejected_network.
INSTANTIATE_TEST_SUITE_P(Table, CIDROutcomeTest, ::testing::ValuesIn(kCIDROutcomes),
                         [](const auto& info) { return std::string(info.param.name); });

// Empty sets pass every incoming value through. An undecided connection stays undecided too:
// kAccept takes a match in an allow network, not just the absence of a reject.
TEST_F(CIDRListTest, NothingMatchesBeforeTheFirstLoad) {
  CIDRList list{log::Logger()};
  for (Decision incoming : {Decision{}, kAccept, kReject, kProxyIP, kOriginIP, kOverride})
    EXPECT_EQ(decide(list, EndpointOf("192.0.2.1"), incoming), incoming);
}

TEST_F(CIDRListTest, MissingFileKeepsTheSetsSilently) {
  auto list = loaded({"192.0.2.0/24,reject"});
  std::string missing = dir_.File("missing.csv");
  Status st = list->LoadCIDRCSV(missing);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "open " + missing + ": no such file or directory");
  EXPECT_EQ(decide(*list, EndpointOf("192.0.2.1")), kReject);
  EXPECT_EQ(log_.CountLevel("ERR") + log_.CountLevel("WRN"), 0u);
}

// ---- parsing ----------------------------------------------------------------------

TEST(ParseCIDR, Networks) {
  using U = unsigned __int128;
  // Rows that must fail leave out the remaining fields; those are then zero and are not compared.
  const struct {
    const char* text;
    bool ok;
    bool v4;
    U first, last;
  } cases[] = {
      {"10.0.0.0/8", true, true, 0x0A000000, 0x0AFFFFFF},
      {"10.1.2.3/8", true, true, 0x0A000000, 0x0AFFFFFF},
      {"192.0.2.7/32", true, true, 0xC0000207, 0xC0000207},
      {"0.0.0.0/0", true, true, 0, 0xFFFFFFFF},
      {"::/0", true, false, 0, ~U{0}},
      {"2001:db8::1/32", true, false, U{0x20010db8} << 96, (U{0x20010db8} << 96) | ((U{1} << 96) - 1)},
      {"::ffff:10.0.0.0/104", true, false, (U{0xffff} << 32) | 0x0A000000, (U{0xffff} << 32) | 0x0AFFFFFF},
      {"10.0.0.0/008", true, true, 0x0A000000, 0x0AFFFFFF},
      {"10.0.0.0", false},
      {"10.0.0.0/", false},
      {"10.0.0.0/33", false},
      {"::/129", false},
      {"10.0.0.0/+8", false},
      {"10.0.0.0/8/32", false},
      {"10.0.0.0/ 8", false},
      {"010.0.0.0/8", false},
      {"fe80::1%eth0/64", false},
      {"localhost/32", false},
      {"/32", false},
      {"10.0.0.0/99999999999999999999", false},
  };
  for (const auto& c : cases) {
    Result<Network> n = ParseCIDR(c.text);
    // Fatal, because the lines below read either the error or the network and need the result to
    // be of the expected kind.
    ASSERT_EQ(n.has_value(), c.ok) << c.text;
    if (!c.ok) {
      // The message quotes the whole input unchanged, whichever part of it was refused.
      EXPECT_EQ(n.error().Message(), std::string("invalid CIDR address: ") + c.text);
      continue;
    }
    EXPECT_EQ(n->v4, c.v4) << c.text;
    // The comparison is done inside EXPECT_TRUE since unsigned __int128 has no standard stream
    // operator to print it with.
    EXPECT_TRUE(n->first == c.first) << c.text;
    EXPECT_TRUE(n->last == c.last) << c.text;
  }
}

TEST(NetworkSet, CountsDistinctNetworks) {
  NetworkSet::Builder b;
  for (const char* text : {"192.0.2.0/24", "192.0.2.9/24", "192.0.2.0/25", "2001:db8::/32", "2001:db8::/32"})
    b.Insert(*ParseCIDR(text));
  NetworkSet set = b.Build();
  EXPECT_EQ(set.Count(), 3u);
  EXPECT_TRUE(set.Contains(*net::IP::Parse("192.0.2.255")));
  EXPECT_FALSE(set.Contains(*net::IP::Parse("192.0.3.0")));
  EXPECT_TRUE(set.Contains(*net::IP::Parse("2001:db8:ffff::")));
  // An IP without an address belongs to neither family and is in no network.
  EXPECT_FALSE(set.Contains(net::IP()));
}

TEST(NetworkSet, MergedRangesAnswerLikeTheNetworks) {
  // Overlapping, nested and touching networks, checked against a plain scan.
  std::mt19937 rng(7);
  std::vector<Network> networks;
  NetworkSet::Builder b;
  for (int i = 0; i < 300; ++i) {
    std::string text = fmt::format("10.{}.{}.0/{}", rng() % 4, rng() % 256, 14 + rng() % 15);
    Network n = *ParseCIDR(text);
    networks.push_back(n);
    b.Insert(n);
  }
  NetworkSet set = b.Build();
  for (int i = 0; i < 5000; ++i) {
    uint32_t a = 0x0A000000 | (rng() % (1u << 19));
    bool want = false;
    for (const Network& n : networks) want = want || (a >= n.first && a <= n.last);
    net::IP ip = net::IP::V4({static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                              static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)});
    ASSERT_EQ(set.Contains(ip), want) << ip.String();
  }
}

// ---- loading messages -----------------------------------------------------------------

TEST_F(CIDRListTest, LoadMessages) {
  CIDRList list{log::Logger()};
  std::string path =
      dir_.Write("cidr.csv", JoinLines({"192.0.2.0/24,reject", "192.0.2.9/24,reject", "192.0.2.0/24,allow",
                                        "198.51.100.0/24", "", "localhost,allow", "2001:db8::1,reject"}));
  ASSERT_TRUE(list.LoadCIDRCSV(path).has_value());
  // The list must match completely and in order. The empty line causes two messages: it has no
  // comma, so reject is assumed, and then the appended "/32" fails to parse. Bad lines are
  // reported but do not fail the load.
  EXPECT_THAT(
      log_.Lines(),
      ElementsAre("INF > Loading the CIDR from file/url",  //
                  "INF > (re)loading file: " + path,       //
                  "INF > 198.51.100.0/24 is not a valid csv line, assuming reject",
                  "INF >  is not a valid csv line, assuming reject", "ERR > invalid CIDR address: /32",
                  "ERR > invalid CIDR address: localhost/32", "INF > 4 cidr(s) loaded"));
}

TEST_F(CIDRListTest, DecideLogsOnEntryOnly) {
  auto list = loaded({"192.0.2.0/24,reject"});
  ConnInfo info;
  info.SrcIP = EndpointOf("192.0.2.1", 443);
  info.Domain = "shop.example.com";
  // Copied first because Decide changes the decision in info, while the logged text shows the
  // record as it came in.
  ConnInfo before = info;
  ASSERT_TRUE(list->Decide(info).has_value());
  EXPECT_EQ(info.Decision, kReject);
  std::vector<std::string> debug;
  for (const std::string& line : log_.Lines())
    if (line.starts_with("DBG")) debug.push_back(line);
  EXPECT_THAT(debug, ElementsAre("DBG > deciding on cidr acl conn=" + Quote(before.String())));
}

TEST_F(CIDRListTest, UnsplittableSourceIsAnError) {
  // These two networks would reject an ordinary address of either family, so the kProxyIP left at
  // the end shows that the error comes before any matching.
  auto list = loaded({"::/0,reject", "0.0.0.0/0,reject"});
  ConnInfo info;
  // A zone holding ']' makes the host:port text impossible to split again.
  info.SrcIP = Endpoint{net::IP::V6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "a]b"), 0};
  info.Decision = kProxyIP;
  Status st = list->Decide(info);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(
      st.error().Message(),
      "failed to parse source IP \"[fe80::1%a]b]:0\": address [fe80::1%a]b]:0: missing port in address");
  // The outer error embeds the cause's text and also keeps the cause itself reachable.
  ASSERT_NE(st.error().Cause(), nullptr);
  EXPECT_EQ(st.error().Cause()->Message(), "address [fe80::1%a]b]:0: missing port in address");
  EXPECT_EQ(info.Decision, kProxyIP);
}

// An endpoint without an address is not an error, unlike one that cannot be split; not even the
// catch-all networks match it.
TEST_F(CIDRListTest, SourceWithoutAddressMatchesNothing) {
  auto list = loaded({"::/0,reject", "0.0.0.0/0,reject"});
  EXPECT_EQ(decide(*list, Endpoint{}, kProxyIP), kProxyIP);
}

TEST_F(CIDRListTest, BinaryGarbageLoadsWithoutHarm) {
  std::mt19937 rng(99);
  std::string garbage(1 << 20, '\0');
  for (char& c : garbage) c = static_cast<char>(rng());
  // The valid line ends with its own newline, so no random byte can become part of it.
  garbage = "192.0.2.0/24,reject\n" + garbage + "\n";
  std::string path = dir_.Write("garbage.csv", garbage);
  log::SetMinLevel(log::Level::None);  // thousands of parse errors are not the point here
  CIDRList list{log::Logger()};
  Status st = list.LoadCIDRCSV(path);
  // Restored before the assertion, because a fatal failure returns at once and would leave logging
  // off for the tests that follow.
  log::SetMinLevel(log::Level::Debug);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(decide(list, EndpointOf("192.0.2.1")), kReject);
}

// ---- URLs -------------------------------------------------------------------------

TEST_F(CIDRListTest, URLListIsFetched) {
  HttpServer server;
  ASSERT_TRUE(server.Ok());
  server.Redirect("/cidr", "/cidr.csv");
  server.Serve("/cidr.csv", {200, "OK", {}, "192.0.2.0/24,reject\n", std::nullopt});
  CIDRList list{log::Logger()};
  std::string url = server.URL("/cidr");
  ASSERT_TRUE(list.LoadCIDRCSV(url).has_value());
  // Taken before decide, which logs a debug line of its own that the exact comparison below would
  // not expect.
  std::vector<std::string> loadLines = log_.Lines();
  EXPECT_EQ(decide(list, EndpointOf("192.0.2.1")), kReject);
  EXPECT_THAT(loadLines, ElementsAre("INF > Loading the CIDR from file/url",  //
                                     "INF > CIDR list is a URL, trying to fetch",
                                     "INF > (re)fetching URL: " + url, "INF > 1 cidr(s) loaded"));
}

TEST_F(CIDRListTest, UnreachableURLIsLoggedOnceAndKeepsTheSets) {
  testing::ClosedPort closed;
  auto list = loaded({"192.0.2.0/24,reject"});
  Status st = list->LoadCIDRCSV(closed.URL("/cidr.csv"));
  ASSERT_FALSE(st.has_value());
  // The first count ties the logged line to the returned error, the second shows that no other
  // error was logged. A missing file, in contrast, is not logged at all.
  EXPECT_EQ(log_.Count("ERR", st.error().Message()), 1u);
  EXPECT_EQ(log_.CountLevel("ERR"), 1u);
  EXPECT_EQ(decide(*list, EndpointOf("192.0.2.1")), kReject);
}

// ---- the running list ------------------------------------------------------------------

conf::Tree cidrTree(const std::string& path, const std::string& interval, int64_t priority = 30) {
  // The interval is passed as text and not as a duration, so that tests also cover how it is
  // parsed and refused.
  return MakeTree({{"acl.cidr.enabled", testing::Bool(true)},
                   {"acl.cidr.priority", testing::Int(priority)},
                   {"acl.cidr.path", testing::Text(path)},
                   {"acl.cidr.refresh_interval", testing::Text(interval)}});
}

TEST_F(CIDRListTest, ReloadPicksUpAChangedFile) {
  std::string path = dir_.Write("live.csv", "192.0.2.0/24,reject\n");
  CIDRList list;
  ASSERT_TRUE(list.ConfigAndStart(log::Logger().With("acl", "cidr"), cidrTree(path, "10ms")).has_value());
  EXPECT_EQ(list.Name(), "cidr");
  EXPECT_EQ(list.Priority(), 30u);
  ASSERT_TRUE(list.WaitForLoadsForTest(1, kWait));
  EXPECT_EQ(decide(list, EndpointOf("192.0.2.1")), kReject);

  dir_.Write("live.csv", "198.51.100.0/24,reject\n");
  // One more load is not enough: if the count is 5 and load 6 read the old file before the
  // rewrite, only load 7 is sure to see the new one.
  ASSERT_TRUE(list.WaitForLoadsForTest(list.LoadsForTest() + 2, kWait));
  // A load replaces the sets and does not add to them, so the old network no longer matches.
  EXPECT_EQ(decide(list, EndpointOf("192.0.2.1")), Decision{});
  EXPECT_EQ(decide(list, EndpointOf("198.51.100.1")), kReject);
  list.Stop();
}

TEST_F(CIDRListTest, WorkerIsSilentAboutFailures) {
  CIDRList list;
  ASSERT_TRUE(list.ConfigAndStart(log::Logger(), cidrTree(dir_.File("missing.csv"), "5ms")).has_value());
  // The file does not exist, so reaching three shows that failed attempts are counted as loads and
  // that the worker goes on after them.
  ASSERT_TRUE(list.WaitForLoadsForTest(3, kWait));
  list.Stop();
  EXPECT_EQ(log_.CountLevel("WRN") + log_.CountLevel("ERR"), 0u);
  EXPECT_EQ(decide(list, EndpointOf("192.0.2.1"), kProxyIP), kProxyIP);
}

TEST_F(CIDRListTest, IntervalRules) {
  {
    CIDRList list;
    Status st = list.ConfigAndStart(log::Logger(), cidrTree(dir_.File("x.csv"), "-5m"));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "acl.cidr.refresh_interval must not be negative");
  }
  {
    std::string path = dir_.Write("once.csv", "192.0.2.0/24,reject\n");
    CIDRList list;
    ASSERT_TRUE(list.ConfigAndStart(log::Logger(), cidrTree(path, "0s", -1)).has_value());
    ASSERT_TRUE(list.WaitForLoadsForTest(1, kWait));
    // Stopped before the count is read, so that the exact 1 cannot change any more.
    list.Stop();
    EXPECT_EQ(list.LoadsForTest(), 1u);
    // The configured -1 is converted to unsigned, which gives 2^64 - 1.
    EXPECT_EQ(list.Priority(), UINT64_MAX);
    EXPECT_EQ(log_.Count("INF", "refresh_interval is 0s: the list is loaded once and never reloaded"), 1u);
  }
}

TEST_F(CIDRListTest, ConcurrentDecisionsDuringReloads) {
  const std::string v1 = "10.0.0.0/8,reject\n192.0.2.0/24,reject\n";
  const std::string v2 = "10.0.0.0/8,reject\n198.51.100.0/24,allow\n";
  std::string path = dir_.Write("hot.csv", v1);
  // Keeps the debug line of each of the many decisions out of the log.
  log::SetMinLevel(log::Level::Warn);
  CIDRList list;
  ASSERT_TRUE(list.ConfigAndStart(log::Logger(), cidrTree(path, "1ms")).has_value());
  ASSERT_TRUE(list.WaitForLoadsForTest(1, kWait));

  // Set from inside the racing callback and checked once after the race, hence atomic.
  std::atomic<bool> wrong{false};
  RaceDecidersAgainstRewrites(
      [&] {
        Endpoint always = EndpointOf("10.9.8.7");
        Endpoint sometimes = EndpointOf("192.0.2.1");
        for (int i = 0; i < 20000; ++i) {
          if (decide(list, always, kProxyIP) != kReject) wrong = true;
          Decision d = decide(list, sometimes, kProxyIP);
          if (d != kReject && d != kProxyIP) wrong = true;
        }
      },
      [&](int i) { dir_.Write("hot.csv", i % 2 ? v1 : v2); });
  list.Stop();
  log::SetMinLevel(log::Level::Debug);
  EXPECT_FALSE(wrong.load());
}

}  // namespace
}  // namespace veilgate::acl
