#include "diag/profiles.h"

#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "diag/pprof.h"
#include "task/registry.h"

namespace veilgate::diag {
namespace {

constexpr std::array<NamedProfile, 3> kProfiles{{
    {"task", "The start site, age and wait of every registered task"},
    {"taskleak", "Tasks that nothing can ever resume"},
    {"threadcreate", "Stack traces that led to the creation of new OS threads"},
}};

int64_t nowUnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<std::string> finish(const ProfileBuilder& b, Form form, std::string text) {
  if (form == Form::Text) return text;
  return Gzip(b.Encode());
}

// Tasks grouped by what they are, where they started and what they wait on.
Result<std::string> taskProfile(Form form) {
  struct Group {
    int64_t count = 0;
    int64_t oldestStart = 0;
  };
  using Key = std::tuple<std::string, std::string, std::string, uint32_t, std::string>;  // name fn file line wait
  std::map<Key, Group> groups;
  std::vector<task::TaskInfo> tasks = task::Tasks();
  for (const task::TaskInfo& t : tasks) {
    Group& g = groups[Key{t.name, t.function, t.file, t.line, t.waitingOn}];
    if (g.count++ == 0 || t.startedUnixNanos < g.oldestStart) g.oldestStart = t.startedUnixNanos;
  }

  int64_t now = nowUnixNanos();
  ProfileBuilder b;
  b.AddSampleType("tasks", "count");
  b.SetPeriod("tasks", "count", 1);
  b.SetTime(now, 0);
  std::string text = fmt::format("task profile: total {}\n", tasks.size());
  for (const auto& [key, g] : groups) {
    const auto& [name, function, file, line, waiting] = key;
    uint64_t loc = b.SourceLocation(b.Function(function, file, line), line);
    std::array<int64_t, 1> value{g.count};
    std::vector<ProfileBuilder::Label> labels{{"task", name}};
    if (!waiting.empty()) labels.push_back({"waiting", waiting});
    b.AddSample(std::span(&loc, 1), value, labels);
    text += fmt::format("{} @ {}\n#\tstarted in {} at {}:{}\n#\t{}\n#\toldest started {}s ago\n\n", g.count, name,
                        function, file, line, waiting.empty() ? "running" : "waiting on " + waiting,
                        (now - g.oldestStart) / 1'000'000'000);
  }
  return finish(b, form, std::move(text));
}

Result<std::string> threadCreateProfile(Form form) {
  std::vector<task::ThreadStack> stacks = task::ThreadCreateStacks();
  ProfileBuilder b;
  b.AddSampleType("threadcreate", "count");
  b.SetPeriod("threadcreate", "count", 1);
  b.SetTime(nowUnixNanos(), 0);
  std::vector<MappingInfo> maps = ExecutableMappings();
  std::string text = fmt::format("threadcreate profile: total {}\n", stacks.size());
  for (const task::ThreadStack& s : stacks) {
    std::vector<uint64_t> locs = AddressLocations(b, s.pcs, maps);
    std::array<int64_t, 1> one{1};
    b.AddSample(locs, one);
    text += "1 @";
    for (uintptr_t pc : s.pcs) text += fmt::format(" {:#x}", pc);
    text += "\n";
    for (uintptr_t pc : s.pcs) text += fmt::format("#\t{:#x}\t{}\n", pc, SymbolName(pc));
    text += "\n";
  }
  return finish(b, form, std::move(text));
}

}  // namespace

std::span<const NamedProfile> NamedProfiles() { return kProfiles; }

Result<std::string> RenderProfile(std::string_view name, Form form) {
  if (name == "task") return taskProfile(form);
  if (name == "threadcreate") return threadCreateProfile(form);
  if (name == "taskleak") {
    std::string out;
    auto count = WriteTaskLeakProfile(
        [&](std::string_view bytes) -> Status {
          out.append(bytes);
          return Ok();
        },
        form);
    if (!count) return std::unexpected(count.error());
    return out;
  }
  return Fail(fmt::format("unknown profile: {}", name), ErrorKind::NotFound);
}

// Stackless coroutines leave no trace of who could resume them: a parked
// task is a handler stored in some I/O object, timer or queue, and nothing
// records which parties still hold those. Telling "nothing can ever resume
// it" from "nothing has resumed it yet" needs that ownership graph, so this
// build offers no leak profile rather than a guess based on age.
bool LeakProfileAvailable() { return false; }

Result<int64_t> WriteTaskLeakProfile(const Sink& sink, Form form) {
  (void)sink;
  (void)form;
  return Fail(
      "profile \"taskleak\" is unavailable in this build: it cannot tell a task that nothing will ever resume "
      "from one that is only waiting");
}

// The CPU profiler's file: 64-bit words, a header (0, 3, 0, period in
// microseconds, 0), records (count, depth, pcs...), a trailer (0, 1, 0), then
// the text of /proc/self/maps.
Result<std::string> ConvertCPUProfile(std::string_view legacy, Form form, int64_t startUnixNanos,
                                      int64_t durationNanos, std::string_view sampleType) {
  size_t words = legacy.size() / sizeof(uint64_t);
  std::vector<uint64_t> w(words);
  if (words > 0) std::memcpy(w.data(), legacy.data(), words * sizeof(uint64_t));
  if (words < 5 || w[0] != 0 || w[1] != 3 || w[2] != 0 || w[3] == 0)
    return Fail("processor profile: not in the CPU profiler's format", ErrorKind::Malformed);
  int64_t periodNanos = static_cast<int64_t>(w[3]) * 1000;

  ProfileBuilder b;
  b.AddSampleType("samples", "count");
  b.AddSampleType(sampleType, "nanoseconds");
  b.SetPeriod(sampleType, "nanoseconds", periodNanos);
  b.SetTime(startUnixNanos, durationNanos);
  std::vector<MappingInfo> maps = ExecutableMappings();
  std::string text = fmt::format("{} profile: period {}ns\n", sampleType, periodNanos);
  int64_t total = 0;
  size_t i = 5;
  while (i + 2 <= words) {
    uint64_t count = w[i], depth = w[i + 1];
    if (count == 0 && depth == 1) break;  // trailer
    if (depth > 1024 || i + 2 + depth > words)
      return Fail("processor profile: record runs past the end", ErrorKind::Malformed);
    std::vector<uintptr_t> pcs(w.begin() + static_cast<ptrdiff_t>(i + 2),
                               w.begin() + static_cast<ptrdiff_t>(i + 2 + depth));
    std::vector<uint64_t> locs = AddressLocations(b, pcs, maps);
    std::array<int64_t, 2> values{static_cast<int64_t>(count), static_cast<int64_t>(count) * periodNanos};
    b.AddSample(locs, values);
    total += static_cast<int64_t>(count);
    text += fmt::format("{} @", count);
    for (uintptr_t pc : pcs) text += fmt::format(" {:#x}", pc);
    text += "\n";
    i += 2 + depth;
  }
  text += fmt::format("total samples: {}\n", total);
  return finish(b, form, std::move(text));
}

}  // namespace veilgate::diag
