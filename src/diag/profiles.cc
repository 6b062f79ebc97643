#include "diag/profiles.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <gperftools/malloc_extension.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <tuple>
#include <vector>

#include "diag/pprof.h"
#include "task/registry.h"

namespace veilgate::diag {
namespace {

constexpr std::array<NamedProfile, 4> kProfiles{{
    {"heap", "Sampled live allocations (tcmalloc with TCMALLOC_SAMPLE_PARAMETER set)"},
    {"task", "The start site, age and wait of every registered task"},
    {"taskleak", "Tasks that nothing can ever resume"},
    {"threadcreate", "Stack traces that led to the creation of new OS threads"},
}};

int64_t nowUnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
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
  using Key =
      std::tuple<std::string, std::string, std::string, uint32_t, std::string>;  // name fn file line wait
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
    text += fmt::format("{} @ {}\n#\tstarted in {} at {}:{}\n", g.count, name, function, file, line);
    if (!waiting.empty()) text += fmt::format("#\twaiting on {}\n", waiting);
    text += fmt::format("#\toldest started {}s ago\n\n", (now - g.oldestStart) / 1'000'000'000);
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

// tcmalloc's own handle, looked up at run time: only the release program
// runs on tcmalloc (the sanitizer build keeps the sanitizer's allocator).
MallocExtension* mallocExtension() {
  using Instance = MallocExtension* (*)();
  static Instance instance =
      reinterpret_cast<Instance>(::dlsym(RTLD_DEFAULT, "_ZN15MallocExtension8instanceEv"));
  return instance ? instance() : nullptr;
}

// The sanitizer's type check of this call would need tcmalloc's type
// information at link time, which the sanitizer build does not have.
__attribute__((no_sanitize("vptr"))) void getHeapSample(MallocExtension* ext, std::string* out) {
  ext->GetHeapSample(out);
}

// "  3:  3000 [  3:  3000] @ 0x1 0x2": in-use count and bytes, then the stack.
bool parseHeapLine(std::string_view line, int64_t& count, int64_t& bytes, std::vector<uintptr_t>& pcs) {
  std::istringstream in{std::string(line)};
  char colon = 0;
  std::string rest;
  if (!(in >> count >> colon >> bytes) || colon != ':') return false;
  std::getline(in, rest);
  auto at = rest.find('@');
  if (at == std::string::npos) return false;
  std::istringstream stack(rest.substr(at + 1));
  std::string pc;
  pcs.clear();
  while (stack >> pc) pcs.push_back(static_cast<uintptr_t>(std::strtoull(pc.c_str(), nullptr, 16)));
  return true;
}

Result<std::string> heapProfile(Form form) {
  MallocExtension* ext = mallocExtension();
#if defined(__SANITIZE_ADDRESS__)
  if (ext == nullptr)
    return Fail("profile \"heap\" is unavailable in this build: the program does not run on tcmalloc");
#endif
  // Outside the sanitizer build tcmalloc is loaded exactly when sampling was
  // asked for at start.
  std::string legacy;
  if (ext != nullptr) getHeapSample(ext, &legacy);
  if (ext == nullptr || legacy.starts_with("%warn"))
    return Fail(
        "profile \"heap\" is unavailable: allocation sampling is off; start the service with "
        "TCMALLOC_SAMPLE_PARAMETER=524288 to turn it on");
  if (form == Form::Text) return legacy;

  // heap_v2/<period>: each sampled stack stands for more allocations than
  // were sampled; the usual correction scales by 1/(1-exp(-size/period)).
  int64_t period = 0;
  if (auto at = legacy.find("heap_v2/"); at != std::string::npos)
    period = std::strtoll(legacy.c_str() + at + 8, nullptr, 10);
  ProfileBuilder b;
  b.AddSampleType("inuse_objects", "count");
  b.AddSampleType("inuse_space", "bytes");
  b.SetPeriod("space", "bytes", period);
  b.SetTime(nowUnixNanos(), 0);
  std::vector<MappingInfo> maps = ExecutableMappings();
  std::istringstream lines(legacy);
  std::string line;
  std::getline(lines, line);  // the header
  std::vector<uintptr_t> pcs;
  while (std::getline(lines, line)) {
    if (line.starts_with("MAPPED_LIBRARIES")) break;
    int64_t count = 0, bytes = 0;
    if (!parseHeapLine(line, count, bytes, pcs) || count <= 0) continue;
    double scale = 1;
    if (period > 0) scale = 1 / (1 - std::exp(-(static_cast<double>(bytes) / count) / period));
    std::array<int64_t, 2> values{static_cast<int64_t>(count * scale), static_cast<int64_t>(bytes * scale)};
    b.AddSample(AddressLocations(b, pcs, maps), values);
  }
  return Gzip(b.Encode());
}

}  // namespace

std::span<const NamedProfile> NamedProfiles() { return kProfiles; }

Result<std::string> RenderProfile(std::string_view name, Form form) {
  if (name == "heap") return heapProfile(form);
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
      "profile \"taskleak\" is unavailable in this build: it cannot tell a task that nothing will ever "
      "resume "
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
