/*
 * Checks the helpers that build a log line: shortening a source path, formatting a second count in
 * the local zone, and filling the line buffer. The buffer tests take the buffer from ThreadLine(),
 * append to it and close it with Finish(), which puts the given suffix and the newline at the end.
 * The time test changes TZ for the whole process and puts it back when its table is done.
 */
#include "log/line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace veilgate::log::detail {
namespace {

struct FileCase {
  const char* path;
  const char* want;
};

// A path that holds src/ twice is cut at the last one, and a path without a known top directory
// comes back whole.
const FileCase kFileCases[] = {
    {"/work/main/src/dns/server.cc", "src/dns/server.cc"},
    {"src/log/logger.cc", "src/log/logger.cc"},
    {"/home/u/src/veilgate/src/acl/acl.cc", "src/acl/acl.cc"},
    {"/work/main/tests/log/logger_test.cc", "tests/log/logger_test.cc"},
    {"/work/main/bench/log_bench.cc", "bench/log_bench.cc"},
    {"main.cc", "main.cc"},
    {"/opt/other/thing.cc", "/opt/other/thing.cc"},
};

TEST(ShortFileTest, PathFromTheSourceTreeOnwards) {
  for (const FileCase& c : kFileCases) {
    EXPECT_EQ(ShortFile(c.path), c.want) << c.path;
  }
}

struct TimeCase {
  const char* tz;
  long sec;
  const char* want;
};

// A POSIX TZ offset is added to local time to reach UTC, so YYY+09:45 turns 11:45:07Z into
// 02:00:07 with the suffix -09:45.
const TimeCase kTimeCases[] = {
    {"UTC0", 0, "1970-01-01T00:00:00Z"},
    {"UTC0", 1714563907, "2024-05-01T11:45:07Z"},
    {"CEST-2", 1714563907, "2024-05-01T13:45:07+02:00"},
    {"XXX-05:30", 1714563907, "2024-05-01T17:15:07+05:30"},
    {"YYY+09:45", 1714563907, "2024-05-01T02:00:07-09:45"},
    {"EST5EDT,M3.2.0,M11.1.0", 1704067200, "2023-12-31T19:00:00-05:00"},  // winter
    {"EST5EDT,M3.2.0,M11.1.0", 1719792000, "2024-06-30T20:00:00-04:00"},  // summer
};

TEST(FormatTimeTest, LocalTimeWithColonedOffset) {
  const char* saved = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string savedValue = saved ? saved : "";
  for (const TimeCase& c : kTimeCases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    char out[48];
    size_t n = FormatTime(c.sec, out);
    EXPECT_EQ(std::string(out, n), c.want) << c.tz << " " << c.sec;
  }
  if (saved) {
    ::setenv("TZ", savedValue.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(LineBufferTest, GrowsPastTheStartSizeWithoutCutting) {
  LineBuffer& line = ThreadLine();
  std::string big(LineBuffer::kStartSize * 3, 'q');
  line.Append(big);
  EXPECT_FALSE(line.Truncated());
  EXPECT_EQ(line.Finish(""), big + "\n");
}

TEST(LineBufferTest, CutsAtTheMaximumAndMarksIt) {
  LineBuffer& line = ThreadLine();
  line.Append(std::string(LineBuffer::kMaxSize, 'q'));
  line.Append("dropped after the cut");
  EXPECT_TRUE(line.Truncated());
  std::string_view out = line.Finish("\x1b[0m");
  // The colour reset, the truncation mark and the newline count towards the maximum, so the text
  // itself is cut a little earlier.
  EXPECT_LE(out.size(), LineBuffer::kMaxSize);
  EXPECT_TRUE(out.ends_with("qq\x1b[0m ...(truncated)\n"));
  EXPECT_EQ(out.find("dropped"), std::string_view::npos);
}

TEST(LineBufferTest, ThreadLineStartsEmpty) {
  // Left without Finish() so that the next ThreadLine() call has something to clear.
  ThreadLine().Append("left over");
  EXPECT_EQ(ThreadLine().Finish(""), "\n");
}

}  // namespace
}  // namespace veilgate::log::detail
