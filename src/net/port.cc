/*
 * Converts text with from_chars, then rejects partial or too-large results.
 */
#include "net/port.h"

#include <charconv>

namespace veilgate::net {

std::optional<uint16_t> ParsePort(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // For "80x", from_chars yields 80 without error; only end reveals the leftover.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535)
    return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace veilgate::net
