// The parts of a diagnostic request that come from the client: the query
// values and the address list of a symbol lookup. Each gives a clear error
// for input it cannot use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "diag/profiles.h"

namespace veilgate::diag {

// Timed profiles stop the process's sampling for everyone else while they
// run; longer than this is refused.
inline constexpr int kMaxProfileSeconds = 300;
// A symbol lookup names at most this many addresses; the rest are ignored.
inline constexpr size_t kMaxSymbols = 10000;

// debug absent or 0: the pprof format; a positive number: text.
Result<Form> ParseForm(const std::optional<std::string>& debug);

// seconds: required, a whole number from 1 to kMaxProfileSeconds.
Result<int> ParseSeconds(const std::optional<std::string>& seconds);

// "0x1234+0x5678" (hex, with or without 0x): the addresses that parse.
std::vector<uint64_t> ParseSymbolRequest(std::string_view list);

}  // namespace veilgate::diag
