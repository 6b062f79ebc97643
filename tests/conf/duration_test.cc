#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <utility>

#include "conf/tree.h"

namespace veilgate::conf {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

struct DurationCase {
  const char* text;
  std::optional<nanoseconds> want;
};

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

const DurationCase kCases[] = {
    {"0", 0ns},
    {"-0", 0ns},
    {"+0", 0ns},
    {"0s", 0ns},
    {"5s", 5s},
    {"+5s", 5s},
    {"-5m", -5min},
    {"15m", 15min},
    {"1h0m0s", 1h},
    {"24h0m0s", 24h},
    {"1.5h", 90min},
    {"1h30m", 90min},
    {".5s", 500ms},
    {"1.s", 1s},
    {"1.004s", 1004ms},
    {"300ms", 300ms},
    {"3us", 3us},
    {"3\xC2\xB5s", 3us},  // micro sign
    {"3\xCE\xBCs", 3us},  // Greek mu
    {"7ns", 7ns},
    {"1.0000000000000000000001s", 1s},
    {"0.1ns", 0ns},
    {"9223372036854775807ns", nanoseconds(kMax)},
    {"-9223372036854775808ns", nanoseconds(kMin)},
    {"2562047h47m16.854775807s", nanoseconds(kMax)},
    {"9223372036854775808ns", std::nullopt},
    {"2562048h", std::nullopt},
    {"", std::nullopt},
    {"-", std::nullopt},
    {"5", std::nullopt},
    {"5x", std::nullopt},
    {"5 s", std::nullopt},
    {".s", std::nullopt},
    {"s", std::nullopt},
    {"1h-5m", std::nullopt},
    {"fast", std::nullopt},
    {"1S", std::nullopt},
    {" 1s", std::nullopt},
};

TEST(ParseDuration, Table) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDuration(c.text), c.want);
  }
}

// Formatting gives back the form operators write, and parses to the same value.
TEST(FormatDuration, Table) {
  const std::pair<nanoseconds, const char*> cases[] = {
      {0ns, "0s"},         {15min, "15m0s"}, {1h, "1h0m0s"},   {24h, "24h0m0s"},
      {90min, "1h30m0s"},  {1500ms, "1.5s"}, {300ms, "300ms"}, {1004ms, "1.004s"},
      {3us, "3\xC2\xB5s"}, {42ns, "42ns"},   {-5min, "-5m0s"}, {61s, "1m1s"},
  };
  for (const auto& [d, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(FormatDuration(d), want);
    EXPECT_EQ(ParseDuration(FormatDuration(d)), d);
  }
}

}  // namespace
}  // namespace veilgate::conf
