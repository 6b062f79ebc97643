// Port numbers as they are written in addresses and URLs.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace veilgate::net {

// A port number in decimal, 0 to 65535, nothing else: no sign, no spaces,
// not empty.
std::optional<uint16_t> ParsePort(std::string_view text);

}  // namespace veilgate::net
