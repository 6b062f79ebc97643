/*
 * Builds the text page a scraper reads from named gauges plus, optionally, figures about the
 * running process. Values arrive two ways: code sets a PromGauge directly, as with the
 * DNS-over-QUIC gauges, or Bridge::Copy pulls the integer metrics through ForEach into gauges it
 * creates on first sight. Both end in a PromRegistry, whose map is guarded by mu_, while gauge
 * values are atomics updated without that lock. Render gathers everything into Samples, sorts them
 * and writes one family each. Bridged values are only as fresh as the last Copy, since Render does
 * not trigger one.
 */
#include "metrics/exposition.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

#include "base/quote.h"
#include "metrics/metrics.h"
#include "metrics/process_metrics.h"

namespace veilgate::metrics {

namespace {

bool exportSeparator(char c) { return c == ' ' || c == '.' || c == '-' || c == '=' || c == '/'; }

// The joining underscore depends on out, not on the part's position, so an empty part leaves no
// stray one: "", "dns", "a.b" gives "dns_a_b". Other characters pass through unchanged, and
// ValidMetricName may still reject the result.
void appendExportPart(std::string& out, std::string_view part) {
  if (part.empty()) return;
  if (!out.empty()) out.push_back('_');
  for (char c : part) out.push_back(exportSeparator(c) ? '_' : c);
}

// HELP text escapes: only the backslash and the line feed.
void appendHelp(std::string& out, std::string_view help) {
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
}

// Sample values as the format spells them: NaN, +Inf, -Inf, else the
// shortest text that reads back as the same double.
void appendValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// Holds views, not copies: the strings behind name and help must outlive the Sample.
struct Sample {
  std::string_view name;
  std::string_view help;
  std::string_view type;
  double value;
};

void appendFamily(std::string& out, const Sample& s) {
  out += "# HELP ";
  out += s.name;
  out.push_back(' ');
  appendHelp(out, s.help);
  out += "\n# TYPE ";
  out += s.name;
  out.push_back(' ');
  out += s.type;
  out.push_back('\n');
  out += s.name;
  out.push_back(' ');
  appendValue(out, s.value);
  out.push_back('\n');
}

void addProcessSamples(std::vector<Sample>& samples) {
  auto p = ReadProcessSample();
  // When the read fails, the process families are left out altogether rather than reported as
  // zeros.
  if (!p) return;
  samples.push_back({"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                     "counter", p->cpuSecondsTotal});
  samples.push_back({"process_max_fds", "Maximum number of open file descriptors.", "gauge", p->maxFds});
  samples.push_back({"process_open_fds", "Number of open file descriptors.", "gauge", p->openFds});
  samples.push_back(
      {"process_resident_memory_bytes", "Resident memory size in bytes.", "gauge", p->residentMemoryBytes});
  samples.push_back({"process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                     "gauge", p->startTimeSeconds});
  samples.push_back(
      {"process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge", p->virtualMemoryBytes});
}

}  // namespace

bool ValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    bool digit = c >= '0' && c <= '9';
    // A digit is refused only in first place: "a9" passes, "9a" does not.
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

std::string ExportedName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  std::string out;
  // The extra 2 covers the two possible joining underscores.
  out.reserve(ns.size() + subsystem.size() + name.size() + 2);
  appendExportPart(out, ns);
  appendExportPart(out, subsystem);
  appendExportPart(out, name);
  return out;
}

Status PromRegistry::Register(std::string_view name, std::string_view help,
                              std::shared_ptr<PromGauge> gauge) {
  if (!ValidMetricName(name)) return Failf("invalid metric name {}", Quote(name));
  std::lock_guard lock(mu_);
  // Lookup and insertion share one lock hold, so of two threads racing for a name exactly one
  // succeeds.
  if (families_.contains(name)) return Failf("duplicate metrics collector registration attempted: {}", name);
  // Ownership is shared with the caller. The gauge must not be null, because Render calls Value()
  // on it directly.
  families_.emplace(std::string(name), Family{std::string(help), std::move(gauge)});
  return Ok();
}

std::string PromRegistry::Render() const {
  std::vector<Sample> samples;
  // Done before locking, so reading process data does not hold up registrations.
  if (withProcessMetrics_) addProcessSamples(samples);
  std::string out;
  // Held until the text is finished, because the samples point into the map's keys and help
  // strings.
  std::lock_guard lock(mu_);
  for (const auto& [name, family] : families_)
    samples.push_back({name, family.help, "gauge", family.gauge->Value()});
  // The map is already in order, but the process samples were put in front and have to be merged
  // in.
  std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.name < b.name; });
  out.reserve(samples.size() * 128);
  for (const Sample& s : samples) appendFamily(out, s);
  return out;
}

namespace {

// The process-wide exposition registry with the DNS-over-QUIC gauges in it
// from the start, so a scrape shows them before the first query.
struct DefaultState {
  PromRegistry registry{/*withProcessMetrics=*/true};
  std::shared_ptr<PromGauge> queries = std::make_shared<PromGauge>();
  std::shared_ptr<PromGauge> validQueries = std::make_shared<PromGauge>();
  std::shared_ptr<PromGauge> upstreamErrors = std::make_shared<PromGauge>();
  // Must stay declared after the three pointers: members initialise in declaration order, and
  // these references bind to what the pointers own.
  DoQGauges doq{*queries, *validQueries, *upstreamErrors};

  DefaultState() {
    (void)registry.Register("zorvat_queries", "Total queries", queries);
    (void)registry.Register("zorvat_valid_queries", "Total valid queries", validQueries);
    (void)registry.Register("zorvat_upstream_errors", "Total upstream errors", upstreamErrors);
  }
};

// Creation on first call lets other static initialisers use the registry safely, whatever order
// they run in.
DefaultState& defaultState() {
  static DefaultState* state = new DefaultState;  // never destroyed: a scrape may run during exit
  return *state;
}

// Created at program start whenever the exposition is linked in.
[[maybe_unused]] const bool kDefaultStateCreated = (defaultState(), true);

}  // namespace

PromRegistry& DefaultPromRegistry() { return defaultState().registry; }

const DoQGauges& DoQMetrics() { return defaultState().doq; }

// The callback runs with the metrics registry locked and may then take target_'s lock inside
// Register. Keep that order, and do not register a counter or gauge from here, which would lock
// the same mutex twice.
void Bridge::Copy() {
  ForEach([this](std::string_view name, bool /*isCounter*/, int64_t value) {
    // The cache key joins the raw parts; the exported name replaces separators.
    key_.assign(ns_).append("_").append(subsystem_).append("_").append(name);
    // "a.b" and "a-b" have separate keys but one exported name, so the second is refused
    // registration and keeps its own hidden gauge.
    auto it = gauges_.find(key_);
    if (it == gauges_.end()) {
      auto gauge = std::make_shared<PromGauge>();
      // A refused registration leaves the gauge unexposed; it is kept so the
      // refusal is not retried every second.
      (void)target_.Register(ExportedName(ns_, subsystem_, name), name, gauge);
      it = gauges_.emplace(key_, std::move(gauge)).first;
    }
    // Overwrites rather than adds, so repeated copies do not accumulate. Integers beyond 2^53 may
    // be rounded.
    it->second->Set(static_cast<double>(value));
  });
}

}  // namespace veilgate::metrics
