// The named profiles the diagnostics serve and write: the task registry,
// where threads were created, the leak profile, and the conversion of a
// recorded processor profile into the pprof format.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veilgate::diag {

// How a profile is written: gzip-compressed pprof (0) or readable text (1).
enum class Form { Compressed = 0, Text = 1 };

struct NamedProfile {
  std::string_view name;
  std::string_view about;
};
// The profiles listed on the index, "taskleak" among them.
std::span<const NamedProfile> NamedProfiles();

// Renders one named profile. ErrorKind::NotFound for a name that is not one
// of NamedProfiles(); ErrorKind::Generic when the profile is unavailable.
Result<std::string> RenderProfile(std::string_view name, Form form);

// Receives the bytes of a profile; an error ends the writing.
using Sink = std::function<Status(std::string_view)>;

// Whether this build can tell leaked tasks (ones nothing can ever resume).
bool LeakProfileAvailable();

// Writes the leak profile to sink and returns how many leaked tasks it holds.
Result<int64_t> WriteTaskLeakProfile(const Sink& sink, Form form);

// Converts a processor profile file in the CPU profiler's binary format
// (recorded by this process) into a pprof profile.
Result<std::string> ConvertCPUProfile(std::string_view legacy, Form form, int64_t startUnixNanos,
                                      int64_t durationNanos, std::string_view sampleType);

}  // namespace veilgate::diag
