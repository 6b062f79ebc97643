// Durations as operators write them: a signed sequence of decimal numbers,
// each with a unit and an optional fraction ("15m", "1h0m0s", "1.5h", "-5m",
// "300ms"). A lone "0" needs no unit. Anything that overflows 64 bits of
// nanoseconds is refused rather than wrapped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "conf/tree.h"

namespace veilgate::conf {
namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;  // one past the largest positive count

// Nanoseconds in one unit; 0 for an unknown unit.
uint64_t unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1'000;  // also µs (micro sign, Greek mu)
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60 * uint64_t{1'000'000'000};
  if (u == "h") return 3600 * uint64_t{1'000'000'000};
  return 0;
}

// Leading [0-9]*; nullopt when the value passes 2^63.
std::optional<uint64_t> leadingInt(std::string_view& s) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigitASCII(s[i]); ++i) {
    if (x > kLimit / 10) return std::nullopt;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kLimit) return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

// Leading [0-9]* of a fraction: digits beyond what 63 bits hold are skipped,
// since they cannot change the result by a whole nanosecond.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigitASCII(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

}  // namespace

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigitASCII(s[0]))) return std::nullopt;
    size_t before = s.size();
    auto whole = leadingInt(s);
    if (!whole) return std::nullopt;
    bool pre = s.size() != before;
    bool post = false;
    uint64_t frac = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      leadingFraction(s, frac, scale);
      post = s.size() != at;
    }
    if (!pre && !post) return std::nullopt;  // ".s" has no digits

    size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || IsDigitASCII(s[i]))) ++i;
    if (i == 0) return std::nullopt;  // missing unit
    uint64_t unit = unitNanos(s.substr(0, i));
    if (unit == 0) return std::nullopt;
    s.remove_prefix(i);

    uint64_t v = *whole;
    if (v > kLimit / unit) return std::nullopt;
    v *= unit;
    if (frac > 0) {
      // A double is exact enough here: frac*unit/scale stays below 3.6e12.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return std::nullopt;
    }
    total += v;
    if (total > kLimit) return std::nullopt;
  }
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace veilgate::conf

namespace veilgate::conf {
namespace {

// "1.500" -> "1.5", "2.000" -> "2": a whole part and a trimmed fraction.
std::string withFraction(uint64_t whole, uint64_t fraction, int digits) {
  std::string out = std::to_string(whole);
  if (fraction == 0) return out;
  std::string f = std::to_string(fraction);
  f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  uint64_t u = n < 0 ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1'000) return sign + std::to_string(u) + "ns";
  if (u < 1'000'000) return sign + withFraction(u / 1'000, u % 1'000, 3) + "\xC2\xB5s";
  if (u < 1'000'000'000) return sign + withFraction(u / 1'000'000, u % 1'000'000, 6) + "ms";
  uint64_t seconds = u / 1'000'000'000;
  std::string out = withFraction(seconds % 60, u % 1'000'000'000, 9) + "s";
  uint64_t minutes = seconds / 60;
  if (minutes > 0) {
    out = std::to_string(minutes % 60) + "m" + out;
    if (minutes >= 60) out = std::to_string(minutes / 60) + "h" + out;
  }
  return sign + out;
}

}  // namespace veilgate::conf
