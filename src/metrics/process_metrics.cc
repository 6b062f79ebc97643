/*
 * Builds one sample of the process's CPU time, memory, descriptors and start time from /proc,
 * sysconf and getrlimit. The stat text is read whole, cut into views and parsed strictly, and only
 * then converted from ticks and pages to seconds and bytes. A failed read or parse drops the whole
 * sample, so a caller never gets one half filled.
 */
#include "metrics/process_metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace veilgate::metrics {

namespace {

// Reads a whole /proc file (their sizes are not known in advance).
std::optional<std::string> readFile(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt the read before data arrives; that is retried, while other errors
      // discard what was gathered so far.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<unsigned long long> parseNumber(std::string_view text) {
  unsigned long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be digits: an empty string, "12 " or a value too large for the type gives
  // nullopt, not a partial number.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The fields of /proc/self/stat after the command name, which is in
// parentheses and may itself hold blanks and parentheses: fields[0] is
// field 3 (state) of proc(5).
std::vector<std::string_view> statFields(std::string_view stat) {
  std::vector<std::string_view> fields;
  // Searching from the end finds the true close of the name: "7 (a) b) S 1" yields the fields "S"
  // and "1".
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return fields;
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  return fields;
}

// Boot time in seconds since the epoch ("btime" in /proc/stat).
std::optional<unsigned long long> bootTime() {
  auto stat = readFile("/proc/stat");
  if (!stat) return std::nullopt;
  std::string_view text = *stat;
  size_t pos = text.find("\nbtime ");
  if (pos == std::string_view::npos) return std::nullopt;
  // 7 is the length of the pattern, whose leading newline keeps it from matching in the middle of
  // a line.
  text.remove_prefix(pos + 7);
  return parseNumber(text.substr(0, text.find('\n')));
}

std::optional<double> countOpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  double n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

}  // namespace

std::optional<ProcessSample> ReadProcessSample() {
  // proc(5) field numbers, counted from 3 in statFields().
  constexpr size_t kUtime = 14 - 3, kStime = 15 - 3, kStartTime = 22 - 3, kVsize = 23 - 3, kRss = 24 - 3;
  auto stat = readFile("/proc/self/stat");
  if (!stat) return std::nullopt;
  // The fields are views into *stat, so that string must outlive them.
  auto fields = statFields(*stat);
  // kRss is the highest index used (21), so this one test covers all five lookups below.
  if (fields.size() <= kRss) return std::nullopt;
  auto utime = parseNumber(fields[kUtime]);
  auto stime = parseNumber(fields[kStime]);
  auto start = parseNumber(fields[kStartTime]);
  auto vsize = parseNumber(fields[kVsize]);
  auto rss = parseNumber(fields[kRss]);
  if (!utime || !stime || !start || !vsize || !rss) return std::nullopt;

  static const std::optional<unsigned long long> boot = bootTime();  // fixed while the host runs
  auto fds = countOpenFds();
  if (!boot || !fds) return std::nullopt;

  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  ProcessSample s;
  // Both counters are in clock ticks: 250 + 50 at 100 per second gives 3 seconds.
  s.cpuSecondsTotal = static_cast<double>(*utime + *stime) / ticks;
  s.residentMemoryBytes = static_cast<double>(*rss) * page;
  s.virtualMemoryBytes = static_cast<double>(*vsize);
  s.openFds = *fds;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  s.maxFds = limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<double>::infinity()
                                             : static_cast<double>(limit.rlim_cur);
  // The start is counted in ticks from boot: boot 1000 plus 500 ticks at 100 per second gives
  // 1005.
  s.startTimeSeconds = static_cast<double>(*boot) + static_cast<double>(*start) / ticks;
  return s;
}

}  // namespace veilgate::metrics
