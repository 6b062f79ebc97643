/*
 * Converts client text into checked values: the two query parsers share one strict integer reader
 * and return an error for bad input, while the address list parser skips words it cannot read.
 */
#include "diag/request.h"

#include <fmt/format.h>

#include <charconv>

namespace veilgate::diag {
namespace {

// The whole text must be one decimal number in range: "12x", " 5", "+5" and an overflowing value
// all give nullopt, while "-5" parses, so callers check the sign.
std::optional<int64_t> parseInt(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<Form> ParseForm(const std::optional<std::string>& debug) {
  if (!debug) return Form::Compressed;
  auto v = parseInt(*debug);
  if (!v || *v < 0) return Failf("debug must be a non-negative integer, got {:?}", *debug);
  return *v == 0 ? Form::Compressed : Form::Text;
}

Result<int> ParseSeconds(const std::optional<std::string>& seconds) {
  if (!seconds)
    return Failf("seconds is required: the number of seconds to record, 1 to {}", kMaxProfileSeconds);
  auto v = parseInt(*seconds);
  if (!v) return Failf("seconds must be a whole number of seconds, got {:?}", *seconds);
  if (*v <= 0 || *v > kMaxProfileSeconds)
    return Failf("seconds must be between 1 and {}, got {}", kMaxProfileSeconds, *v);
  // The range check above keeps this narrowing lossless.
  return static_cast<int>(*v);
}

std::vector<uint64_t> ParseSymbolRequest(std::string_view list) {
  std::vector<uint64_t> out;
  size_t words = 0;
  while (!list.empty() && words < kMaxSymbols) {
    size_t plus = list.find('+');
    std::string_view word = list.substr(0, plus);
    list = plus == std::string_view::npos ? std::string_view() : list.substr(plus + 1);
    // Counted before parsing, so empty and malformed words use up the limit too: "0x10++zz+20"
    // takes four words and yields 16 and 32.
    ++words;
    // from_chars does not accept a base prefix; it would stop at the x.
    if (word.starts_with("0x") || word.starts_with("0X")) word.remove_prefix(2);
    uint64_t pc = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), pc, 16);
    if (word.empty() || ec != std::errc() || end != word.data() + word.size()) continue;
    out.push_back(pc);
  }
  return out;
}

}  // namespace veilgate::diag
