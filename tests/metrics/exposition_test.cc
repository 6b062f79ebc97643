// Exported names, the text exposition format, the process metrics and the
// bridge from the metrics registry into the exposition registry.
#include "metrics/exposition.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "metrics/metrics.h"

namespace veilgate::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each row's parts are joined with one underscore, and an empty part is dropped together with its
// separator, so no name starts, ends or doubles up on "_" because of it. Dots, dashes, spaces, "="
// and "/" become "_", while colons and capitals pass through: "vg-x", "sub/y", "n=z" gives
// vg_x_sub_y_n_z.
TEST(ExportedNameTest, ReplacesSeparatorsAndJoinsNonEmptyParts) {
  struct Case {
    const char* ns;
    const char* subsystem;
    const char* name;
    const char* want;
  };
  const Case kCases[] = {
      {"veilgate", "203.0.113.5", "dns.requests.received", "veilgate_203_0_113_5_dns_requests_received"},
      {"veilgate", "203.0.113.5", "tasks.leaked", "veilgate_203_0_113_5_tasks_leaked"},
      {"veilgate", "", "dns.requests.received", "veilgate_dns_requests_received"},
      {"veilgate", "198.51.100.20", "https.requests.proxied",
       "veilgate_198_51_100_20_https_requests_proxied"},
      {"veilgate", "", "a b.c-d=e/f", "veilgate_a_b_c_d_e_f"},
      {"vg-x", "sub/y", "n=z", "vg_x_sub_y_n_z"},
      {"", "", "plain_name", "plain_name"},
      {"veilgate", "", "", "veilgate"},
      {"veilgate", "", "keeps:colons_and_CASE", "veilgate_keeps:colons_and_CASE"},
  };
  for (const Case& c : kCases) EXPECT_EQ(ExportedName(c.ns, c.subsystem, c.name), c.want) << c.name;
}

// A digit is accepted only after the first character, as in "A1" against "9lives". The empty
// string and non-ASCII letters are refused too.
TEST(ValidMetricNameTest, FollowsThePrometheusNameRule) {
  for (const char* good : {"a", "_x", "zorvat_queries", "ns:sub_name9", "A1"})
    EXPECT_TRUE(ValidMetricName(good)) << good;
  for (const char* bad : {"", "9lives", "a.b", "a-b", "a b", "é"}) EXPECT_FALSE(ValidMetricName(bad)) << bad;
}

TEST(PromRegistryTest, RendersTheTextFormatSortedByName) {
  // Without the process metrics the output is fixed, so the whole text can be compared rather than
  // searched.
  PromRegistry r(/*withProcessMetrics=*/false);
  // b is registered before a, so the expected order can only come from sorting by name.
  auto b = std::make_shared<PromGauge>();
  auto a = std::make_shared<PromGauge>();
  // This help text holds a real newline and a real backslash. Both must come out escaped, or the
  // help would spill onto a second line of the output.
  ASSERT_TRUE(r.Register("b_gauge", "second\nline \\ back", b).has_value());
  ASSERT_TRUE(r.Register("a_gauge", "first", a).has_value());
  // The values change after registration, so Render has to read the shared gauges at the time it
  // is called.
  b->Set(2.5);
  a->Add(-3);
  EXPECT_EQ(r.Render(),
            "# HELP a_gauge first\n"
            "# TYPE a_gauge gauge\n"
            "a_gauge -3\n"
            "# HELP b_gauge second\\nline \\\\ back\n"
            "# TYPE b_gauge gauge\n"
            "b_gauge 2.5\n");
}

TEST(PromRegistryTest, SpellsValuesAsTheFormatReadsThem) {
  struct Case {
    double value;
    const char* want;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal itself already rounds
  // to ...992. Whole numbers such as 12345678 print in full, while 1e21 is expected with an
  // exponent.
  const Case kCases[] = {
      {0, "0"},
      {4, "4"},
      {12345678, "12345678"},
      {9007199254740993.0, "9007199254740992"},
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {-2.75, "-2.75"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : kCases) {
    // Every row registers the name "v", which a registry accepts only once, so each gets a
    // registry of its own.
    PromRegistry r(false);
    auto g = std::make_shared<PromGauge>();
    ASSERT_TRUE(r.Register("v", "h", g).has_value());
    g->Set(c.value);
    EXPECT_EQ(r.Render(), std::string("# HELP v h\n# TYPE v gauge\nv ") + c.want + "\n");
  }
}

TEST(PromRegistryTest, RefusesInvalidAndDuplicateNames) {
  PromRegistry r(false);
  ASSERT_TRUE(r.Register("taken", "h", std::make_shared<PromGauge>()).has_value());
  // The different help text does not help: the name alone decides what counts as a duplicate.
  auto dup = r.Register("taken", "other", std::make_shared<PromGauge>());
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Message(), "duplicate metrics collector registration attempted: taken");
  auto bad = r.Register("has.dot", "h", std::make_shared<PromGauge>());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "invalid metric name \"has.dot\"");
  // Neither refusal leaves a trace: the first gauge keeps its name and its help "h", and "other"
  // appears nowhere.
  EXPECT_EQ(r.Render(), "# HELP taken h\n# TYPE taken gauge\ntaken 0\n");
}

// Finds the sample line of a metric and parses its value, or returns nullopt if there is none. The
// leading newline and trailing space keep the search off the HELP and TYPE lines and off longer
// names. For "\nv 4\n" the match is at 0, and skipping the name plus those two characters leaves
// "4\n", where stod stops at the newline.
std::optional<double> sampleValue(const std::string& text, const std::string& name) {
  auto pos = text.find("\n" + name + " ");
  if (pos == std::string::npos) return std::nullopt;
  return std::stod(text.substr(pos + name.size() + 2));
}

TEST(DefaultPromRegistryTest, HoldsTheDoQGaugesAndTheProcessMetrics) {
  const DoQGauges& doq = DoQMetrics();
  EXPECT_EQ(&DoQMetrics().queries, &doq.queries);  // one set per process
  // The gauges are shared by the whole process, so the test compares against the value found here
  // instead of assuming zero.
  const double before = doq.queries.Value();
  doq.queries.Inc();
  doq.upstreamErrors.Add(2);

  const std::string text = DefaultPromRegistry().Render();
  // The expected text stops just before the number, since only the change in the count is known.
  EXPECT_THAT(text,
              HasSubstr("# HELP zorvat_queries Total queries\n# TYPE zorvat_queries gauge\nzorvat_queries "));
  EXPECT_THAT(text, HasSubstr("# HELP zorvat_valid_queries Total valid queries\n"
                              "# TYPE zorvat_valid_queries gauge\nzorvat_valid_queries "));
  EXPECT_THAT(text, HasSubstr("# HELP zorvat_upstream_errors Total upstream errors\n"
                              "# TYPE zorvat_upstream_errors gauge\nzorvat_upstream_errors "));
  // A missing sample is nullopt, which equals no double, so it fails here as well.
  EXPECT_EQ(sampleValue(text, "zorvat_queries"), before + 1);

  EXPECT_THAT(text, HasSubstr("# TYPE process_cpu_seconds_total counter\n"));
  for (const char* gauge : {"process_resident_memory_bytes", "process_virtual_memory_bytes",
                            "process_open_fds", "process_max_fds", "process_start_time_seconds"})
    EXPECT_THAT(text, HasSubstr(std::string("# TYPE ") + gauge + " gauge\n")) << gauge;
  // 1 << 20 is 1 MiB. A missing sample counts as 0 and fails.
  EXPECT_GT(sampleValue(text, "process_resident_memory_bytes").value_or(0), 1 << 20);
  // The fallbacks differ on purpose: if both samples were missing, 0 >= 1 would still fail.
  EXPECT_GE(sampleValue(text, "process_virtual_memory_bytes").value_or(0),
            sampleValue(text, "process_resident_memory_bytes").value_or(1));
  EXPECT_GE(sampleValue(text, "process_open_fds").value_or(0), 3);  // at least stdin, stdout, stderr
  EXPECT_GE(sampleValue(text, "process_max_fds").value_or(0),
            sampleValue(text, "process_open_fds").value_or(1));
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // With the fallback 0 a missing sample passes the upper bound but fails the lower one, so both
  // checks are needed.
  const double started = sampleValue(text, "process_start_time_seconds").value_or(0);
  // One second of slack allows for rounding between the reported start time and this clock.
  EXPECT_LE(started, now + 1);
  EXPECT_GT(started, now - 3600);  // this test process started moments ago
}

TEST(BridgeTest, CreatesGaugesLazilyAndCopiesTheCurrentValues) {
  // The target is private to the test, but the bridge reads the process-wide metrics registry,
  // hence metric names that no other test here uses.
  PromRegistry target(false);
  Bridge bridge("veilgate", "192.0.2.10", target);
  Counter* received = GetOrRegisterCounter("bridge_test.requests.received");
  Gauge* level = GetOrRegisterGauge("bridge_test.level");
  received->Add(3);
  level->Set(-4);
  EXPECT_THAT(target.Render(), Not(HasSubstr("bridge_test")));  // nothing before the first copy

  // The first copy creates the gauges. A counter is exposed as a gauge too, and its original
  // dotted name becomes the help text.
  bridge.Copy();
  std::string text = target.Render();
  EXPECT_THAT(
      text,
      HasSubstr("# HELP veilgate_192_0_2_10_bridge_test_requests_received bridge_test.requests.received\n"
                "# TYPE veilgate_192_0_2_10_bridge_test_requests_received gauge\n"
                "veilgate_192_0_2_10_bridge_test_requests_received 3\n"));
  EXPECT_THAT(text, HasSubstr("\nveilgate_192_0_2_10_bridge_test_level -4\n"));

  received->Inc();
  // A second copy sets the current total and does not add to the last one: the sample reads 4, not
  // 3 + 4.
  bridge.Copy();
  EXPECT_THAT(target.Render(), HasSubstr("\nveilgate_192_0_2_10_bridge_test_requests_received 4\n"));
}

TEST(BridgeTest, ARefusedRegistrationIsKeptButNotExposed) {
  PromRegistry target(false);
  Bridge bridge("veilgate", "", target);
  // Both export as veilgate_bridge_clash_x: the first one seen wins the name.
  GetOrRegisterCounter("bridge_clash.x")->Add(1);
  // "." and "-" both turn into "_", which is what makes the two names collide.
  GetOrRegisterCounter("bridge_clash-x")->Add(100);
  // "%" is not among the replaced characters, so it survives into the exported name and makes it
  // invalid.
  GetOrRegisterCounter("bridge_odd%name")->Add(5);  // not a valid metric name
  bridge.Copy();
  bridge.Copy();  // the refusals are not retried and do not disturb the copy
  std::string text = target.Render();
  EXPECT_THAT(text, HasSubstr("# HELP veilgate_bridge_clash_x bridge_clash.x\n"));
  // The value stays that of the first metric: the refused one neither overwrites it with 100 nor
  // adds up to 101.
  EXPECT_THAT(text, HasSubstr("\nveilgate_bridge_clash_x 1\n"));
  EXPECT_THAT(text, Not(HasSubstr("odd")));
}

}  // namespace
}  // namespace veilgate::metrics
