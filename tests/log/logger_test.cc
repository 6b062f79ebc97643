/*
 * Drives the logger mostly through its macros and compares the lines that a LogCapture receives,
 * with the changing time cut off by AfterTime. The minimum level, source locations and colour are
 * set by free functions and not on a Logger, so the fixture resets them before and after each of
 * its tests. Tests that end the process run in a child through EXPECT_EXIT and match its standard
 * error. The batch and thread tests check that gathered lines come out whole and in order, also
 * with eight threads writing at once.
 */
#include "log/logger.h"

// libstdc++ 12's <regex> trips -Wmaybe-uninitialized in its own std::function
// members when optimised; the tests use it only to check line shapes. clang
// has no such warning.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/quote.h"
#include "support/log_capture.h"

namespace veilgate::log {
namespace {

using support::AfterTime;
using Capture = support::LogCapture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr const char* kThisFile = "tests/log/logger_test.cc";

// Every test starts from the same plain set-up: all levels, no colour, no locations.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetMinLevel(Level::Debug);
    SetSourceLocations(false);
    SetColor(false);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without a working
    // capture.
    ASSERT_TRUE(capture_.Ok());
  }
  // The settings outlive the fixture, so a level or colour left behind would reach whatever runs
  // next in this process.
  void TearDown() override {
    SetMinLevel(Level::Debug);
    SetSourceLocations(false);
    SetColor(false);
  }

  // Keeps the order in which the lines were written, which the batch tests rely on.
  std::vector<std::string> LinesAfterTime() const {
    std::vector<std::string> out;
    for (const std::string& line : capture_.Lines()) out.push_back(AfterTime(line));
    return out;
  }

  Capture capture_;
  Logger log_;
};

// ---- levels ---------------------------------------------------------------

struct LevelCase {
  const char* name;
  const char* config;
  Level wantMin;
  bool wantLocations;
};

// Only the four exact lower-case words are known. Other text falls back to Info without locations,
// which differs from the word info itself: that gives the same minimum but turns locations on.
const LevelCase kLevelCases[] = {
    {"debug", "debug", Level::Debug, true},
    {"info", "info", Level::Info, true},
    {"warn", "warn", Level::Warn, false},
    {"error", "error", Level::Error, false},
    {"upper case is not matched", "DEBUG", Level::Info, false},
    {"mixed case is not matched", "Warn", Level::Info, false},
    {"empty", "", Level::Info, false},
    {"unknown word", "verbose", Level::Info, false},
    {"surrounding blank", " error", Level::Info, false},
};

TEST_F(LoggerTest, LevelTableSetsMinimumAndLocations) {
  for (const LevelCase& c : kLevelCases) {
    SCOPED_TRACE(c.name);
    // A capture for each row, so that lines of earlier rows do not enter the comparison.
    Capture capture;
    SetLevelFromConfig(c.config);
    EXPECT_EQ(MinLevel(), c.wantMin);

    // clang-format off
    int line = __LINE__; VG_DEBUG(log_, "d");
    VG_INFO(log_, "i");
    VG_WARN(log_, "w");
    VG_ERROR(log_, "e");
    // clang-format on

    std::vector<std::string> want;
    const char* names[] = {"DBG", "INF", "WRN", "ERR"};
    const char* msgs[] = {"d", "i", "w", "e"};
    // The level's number is both the index into names and the distance from the VG_DEBUG line, so
    // the four calls above must stay on consecutive source lines in level order. For "warn" the
    // loop runs over 2 and 3 and wants just the WRN and ERR lines, the latter logged at line + 3.
    for (int lvl = static_cast<int>(c.wantMin); lvl <= static_cast<int>(Level::Error); ++lvl) {
      std::string where =
          c.wantLocations ? std::string(kThisFile) + ":" + std::to_string(line + lvl) + " " : "";
      want.push_back(std::string(names[lvl]) + " " + where + "> " + msgs[lvl]);
    }
    std::vector<std::string> got;
    for (const std::string& l : capture.Lines()) got.push_back(AfterTime(l));
    EXPECT_THAT(got, ElementsAreArray(want));
  }
}

TEST(LoggerDefaults, DebugAndAboveWithoutLocationsToStandardError) {
  // The threadsafe style re-runs this test in a fresh process, so the child
  // sees the logger exactly as a starting program does.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports the default level through its exit code, 0 for Debug and 2 for anything
  // else. The pattern is matched against standard error from start to end, so it also fails if a
  // location or a second line appears. Colour is switched off first because escapes would break
  // the match.
  EXPECT_EXIT(
      {
        SetColor(false);
        Logger log;
        VG_DEBUG(log, "early", kv("n", 1));
        ::_exit(MinLevel() == Level::Debug ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "^[^ ]+ DBG > early n=1\n$");
}

struct EnabledCase {
  Level min;
  Level asked;
  bool want;
};

// A level is enabled when it is at or above the minimum. With None as the minimum even Fatal
// counts as disabled, yet VG_FATAL still writes its line, as the fatal tests check.
const EnabledCase kEnabledCases[] = {
    {Level::Debug, Level::Debug, true}, {Level::Info, Level::Debug, false},
    {Level::Info, Level::Info, true},   {Level::Warn, Level::Error, true},
    {Level::Error, Level::Warn, false}, {Level::None, Level::Fatal, false},
};

TEST_F(LoggerTest, EnabledComparesWithTheMinimum) {
  for (const EnabledCase& c : kEnabledCases) {
    // Packs both levels into one number for the failure message: minimum Info and asked Debug give
    // 10.
    SCOPED_TRACE(static_cast<int>(c.min) * 10 + static_cast<int>(c.asked));
    SetMinLevel(c.min);
    EXPECT_EQ(Logger::Enabled(c.asked), c.want);
  }
}

TEST_F(LoggerTest, DisabledLevelEvaluatesNothingAndWritesNothing) {
  SetMinLevel(Level::Warn);
  int evaluated = 0;
  // Counts how often a field argument is evaluated. Zero after two disabled calls shows that the
  // macros test the level before they touch their arguments, so a caller must not hide a needed
  // side effect inside kv().
  auto costly = [&] { return ++evaluated; };
  VG_DEBUG(log_, "skipped", kv("n", costly()));
  VG_INFO(log_, "skipped", kv("n", costly()));
  EXPECT_EQ(evaluated, 0);
  VG_WARN(log_, "kept", kv("n", costly()));
  EXPECT_EQ(evaluated, 1);
  EXPECT_THAT(LinesAfterTime(), ElementsAre("WRN > kept n=1"));
}

TEST_F(LoggerTest, DirectWriteBelowTheMinimumIsDropped) {
  SetMinLevel(Level::Error);
  // Goes around the macros and their level test, so it is Write itself that has to drop the line.
  log_.Write(Level::Info, VG_HERE, "quiet");
  EXPECT_THAT(capture_.Lines(), IsEmpty());
}

// ---- fields ---------------------------------------------------------------

TEST_F(LoggerTest, ErrorFirstThenContextAndEventFieldsByKey) {
  Error boom("boom");
  // The keys are added in an order that is not sorted, and the error is passed between two other
  // fields. The wanted line puts the error first and then merges context and event fields into one
  // sorted run: alpha, beta, mid, zeta.
  Logger child = log_.With("zeta", "z").With("alpha", "a");
  VG_INFO(child, "msg", kv("mid", 1), err(boom), kv("beta", true));
  VG_INFO(child, "no error", kv("omega", 2), kv("beta", -3));
  VG_INFO(log_, "parent keeps no context", kv("b", 1), kv("a", 2));
  EXPECT_THAT(LinesAfterTime(), ElementsAre("INF > msg error=boom alpha=a beta=true mid=1 zeta=z",
                                            "INF > no error alpha=a beta=-3 omega=2 zeta=z",
                                            "INF > parent keeps no context a=2 b=1"));
}

TEST_F(LoggerTest, ChildrenAccumulateContextAndCopiesShareIt) {
  Logger a = log_.With("conn", "7");
  // With() returns a new Logger and leaves the one it is called on as it was, so a still has one
  // pair after b is made from it.
  Logger b = a.With("sni", "example.org");
  Logger copy = b;
  EXPECT_THAT(log_.Context(), IsEmpty());
  EXPECT_THAT(a.Context(), ElementsAre(std::pair<std::string, std::string>("conn", "7")));
  EXPECT_THAT(b.Context(), ElementsAre(std::pair<std::string, std::string>("conn", "7"),
                                       std::pair<std::string, std::string>("sni", "example.org")));
  // Compares addresses, not contents: a copy refers to the same context object, so copying a
  // Logger does not copy its pairs.
  EXPECT_EQ(&copy.Context(), &b.Context());
}

TEST_F(LoggerTest, ManyFieldsStillSortWhole) {
  // More fields than the on-stack sort array holds.
  Logger lg = log_;
  std::string want = "INF > many";
  // Runs from z down to a, the reverse of the wanted order, so the sort has real work to do. With
  // the two event fields the line has 28 fields, and zz comes before zzz because a prefix sorts
  // first.
  for (char c = 'z'; c >= 'a'; --c) lg = lg.With(std::string(1, c), "x");
  for (char c = 'a'; c <= 'z'; ++c) want += std::string(" ") + c + "=x";
  want += " zz=1 zzz=2";
  VG_INFO(lg, "many", kv("zzz", 2), kv("zz", 1));
  EXPECT_THAT(LinesAfterTime(), ElementsAre(want));
}

struct ValueCase {
  const char* name;
  std::string value;
  std::string want;
};

// Bytes above 0x7f do not force quotes; a blank, an equals sign, a quote, a backslash, a control
// byte or an empty value does. The non-ASCII literal is split after \xbc because a hex escape
// takes every hex digit that follows, and the c of the next part is one.
const ValueCase kValueCases[] = {
    {"plain word", "dns", "dns"},
    {"address", "127.0.0.1:53", "127.0.0.1:53"},
    {"non-ASCII stays",
     "b\xc3\xbc"
     "cher",
     "b\xc3\xbc"
     "cher"},
    {"space", "two words", "\"two words\""},
    {"equals sign", "a=b", "\"a=b\""},
    {"quotes", "say \"hi\"", "\"say \\\"hi\\\"\""},
    {"backslash", "C:\\x", "\"C:\\\\x\""},
    {"tab", "a\tb", "\"a\\tb\""},
    {"newline", "a\nb", "\"a\\nb\""},
    {"other control byte", std::string("a\x01z"), "\"a\\x01z\""},
    {"delete byte", "a\x7f", "\"a\\x7f\""},
    {"empty", "", "\"\""},
};

TEST_F(LoggerTest, TextValuesAreQuotedWhenTheyWouldNotReadAsOneWord) {
  for (const ValueCase& c : kValueCases) {
    SCOPED_TRACE(c.name);
    Capture capture;
    VG_INFO(log_, "m", kv("k", c.value));
    // The same text goes through err() as well, since error values must follow the same quoting
    // rule as plain fields.
    VG_INFO(log_, "m", err(Error(c.value)));
    std::vector<std::string> got;
    for (const std::string& l : capture.Lines()) got.push_back(AfterTime(l));
    EXPECT_THAT(got, ElementsAre("INF > m k=" + c.want, "INF > m error=" + c.want));
    // Quoted values read exactly as the shared %q quoting prints them.
    if (c.want != c.value) {
      EXPECT_EQ(c.want, Quote(c.value));
    }
  }
}

TEST_F(LoggerTest, ValuesOfEveryKind) {
  Error inner("connection refused");
  Error wrapped = Error::Wrap("dial upstream", inner);
  // The unsigned value is the largest that 64 bits hold and would print as -1 if it passed through
  // a signed type. The wrapped error is an ordinary field here because it is given to kv() under
  // its own key, so it is sorted among the others instead of leading them.
  VG_INFO(log_, "kinds", kv("i", -42), kv("u", 18446744073709551615ull), kv("b", false), kv("d", 1.5),
          kv("cause", wrapped), kv("s", std::string("str")), kv("v", std::string_view("view")), kv("l", 7L),
          kv("un", 3u));
  EXPECT_THAT(LinesAfterTime(),
              ElementsAre("INF > kinds b=false cause=\"dial upstream: connection refused\" d=1.5 "
                          "i=-42 l=7 s=str u=18446744073709551615 un=3 v=view"));
}

TEST_F(LoggerTest, MessageStaysOnOneLine) {
  // A message has its control characters escaped but gets no quotes around it, unlike a field
  // value. When it is empty no second blank is left behind the > sign.
  VG_WARN(log_, "first\nsecond\tthird\r", kv("k", 1));
  VG_WARN(log_, "");
  VG_WARN(log_, "", kv("only", "fields"));
  EXPECT_THAT(LinesAfterTime(),
              ElementsAre("WRN > first\\nsecond\\tthird\\r k=1", "WRN >", "WRN > only=fields"));
}

TEST_F(LoggerTest, OverlongLineIsTruncatedNotGrown) {
  // 1 << 20 is 1048576 bytes, sixteen times the 64 KiB that a whole line may take.
  std::string huge(1 << 20, 'x');
  VG_INFO(log_, "big", kv("a", huge), kv("b", 2));
  VG_INFO(log_, "after");
  std::vector<std::string> lines = capture_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The captured line has lost its newline, so 1 is added before comparing with the limit of 65536
  // bytes. The lower bound below makes sure the line is cut near that limit and not much earlier.
  EXPECT_LE(lines[0].size() + 1, 64u * 1024);
  EXPECT_GT(lines[0].size(), 60u * 1024);
  EXPECT_TRUE(lines[0].ends_with("xxx ...(truncated)")) << lines[0].substr(lines[0].size() - 40);
  // b sorts after a and so lies behind the cut. The line logged next must be complete, which shows
  // that the truncated state does not carry over.
  EXPECT_EQ(lines[0].find(" b=2"), std::string::npos);
  EXPECT_EQ(AfterTime(lines[1]), "INF > after");
}

// ---- plain lines ----------------------------------------------------------

struct PlainCase {
  const char* name;
  std::string text;
  std::vector<std::string> want;
};

// A newline ends an entry and does not separate two: "a\nb\n" gives two entries and "\n" gives one
// empty entry, while an empty text gives none.
const PlainCase kPlainCases[] = {
    {"one line", "http: TLS handshake error", {"??? > http: TLS handshake error"}},
    {"trailing newline dropped", "a\nb\n", {"??? > a", "??? > b"}},
    {"CR stripped", "a\r\nb\r\n", {"??? > a", "??? > b"}},
    {"inner empty line kept", "a\n\nb", {"??? > a", "??? >", "??? > b"}},
    {"empty text writes nothing", "", {}},
    {"lone newline is one empty entry", "\n", {"??? >"}},
};

TEST_F(LoggerTest, PlainTextBecomesLevelLessEntriesWhateverTheLevel) {
  // The strictest level and switched-on locations are set on purpose: plain text has neither a
  // level to filter by nor a source line to show.
  SetMinLevel(Level::None);
  SetSourceLocations(true);
  for (const PlainCase& c : kPlainCases) {
    SCOPED_TRACE(c.name);
    Capture capture;
    WritePlain(c.text);
    std::vector<std::string> got;
    for (const std::string& l : capture.Lines()) got.push_back(AfterTime(l));
    EXPECT_THAT(got, ElementsAreArray(c.want));
  }
}

// ---- colour ---------------------------------------------------------------

struct ColorEnvCase {
  const char* value;  // nullptr: unset
  bool wantColor;
};

// Only the word true switches colour off, in whatever case. An empty value, 1, yes or a leading
// blank leaves it on.
const ColorEnvCase kColorEnvCases[] = {
    {nullptr, true}, {"true", false}, {"TRUE", false}, {"True", false}, {"1", true},
    {"yes", true},   {"", true},      {"false", true}, {" true", true},
};

TEST_F(LoggerTest, NoColorOnlyWhenTrueInAnyCase) {
  const char* saved = std::getenv("NO_COLOR");
  std::string savedValue = saved ? saved : "";
  for (const ColorEnvCase& c : kColorEnvCases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv("NO_COLOR", c.value, 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
    // Starts from the opposite of the wanted state, so a row cannot pass unless
    // SetColorFromEnvironment() really sets the colour in both directions.
    SetColor(!c.wantColor);
    SetColorFromEnvironment();
    Capture capture;
    VG_INFO(log_, "m");
    std::string text = capture.Text();
    EXPECT_EQ(text.find("\x1b[") != std::string::npos, c.wantColor) << text;
  }
  // The pointer is only tested for null here, which tells an unset variable from one that was set
  // but empty; the text comes from the copy.
  if (saved) {
    ::setenv("NO_COLOR", savedValue.c_str(), 1);
  } else {
    ::unsetenv("NO_COLOR");
  }
}

TEST_F(LoggerTest, ColouredLineReadsTheSameWithoutItsEscapes) {
  SetColor(true);
  SetSourceLocations(true);
  Logger lg = log_.With("conn", "7");
  // The wanted location is the line right below, so nothing may be put between this statement and
  // the VG_ERROR call.
  int line = __LINE__ + 1;
  VG_ERROR(lg, "relay failed", err(Error("reset by peer")), kv("sni", "a.example"));
  WritePlain("plain");
  std::vector<std::string> lines = capture_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::string& l = lines[0];
  EXPECT_TRUE(l.starts_with("\x1b[90m")) << "dim time";
  EXPECT_NE(l.find("\x1b[1;31mERR\x1b[0m"), std::string::npos) << "red level";
  // For the error the red starts directly after the key and one reset ends both, whereas an
  // ordinary key is reset before its value.
  EXPECT_NE(l.find("\x1b[36merror=\x1b[31m\"reset by peer\"\x1b[0m"), std::string::npos)
      << "cyan key, red error value";
  EXPECT_NE(l.find("\x1b[36msni=\x1b[0ma.example"), std::string::npos) << "cyan key";
  EXPECT_NE(lines[1].find("\x1b[1m???\x1b[0m"), std::string::npos);

  // Matches colour escapes such as \x1b[1;31m. They are removed before AfterTime is called, so
  // that it sees the same text as in an uncoloured line.
  std::regex ansi("\x1b\\[[0-9;]*m");
  EXPECT_EQ(AfterTime(std::regex_replace(l, ansi, "")),
            std::string("ERR ") + kThisFile + ":" + std::to_string(line) +
                " > relay failed error=\"reset by peer\" conn=7 sni=a.example");
  EXPECT_EQ(AfterTime(std::regex_replace(lines[1], ansi, "")), "??? > plain");
}

// ---- time -----------------------------------------------------------------

TEST_F(LoggerTest, TimeIsRfc3339ToTheSecondWithOffset) {
  VG_INFO(log_, "now");
  std::vector<std::string> lines = capture_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The zone may be Z or a signed offset, because this test runs in whatever zone the machine has.
  std::regex shape(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) INF > now$)");
  EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
}

struct ZoneCase {
  const char* tz;
  std::string wantSuffix;
};

const ZoneCase kZoneCases[] = {
    {"UTC0", "Z"},
    {"XXX-05:30", "+05:30"},  // POSIX TZ: the sign is west-positive
    {"YYY+03", "-03:00"},
    {"ZZZ-14", "+14:00"},
};

TEST_F(LoggerTest, OffsetFollowsTheLocalZone) {
  const char* saved = std::getenv("TZ");
  std::string savedValue = saved ? saved : "";
  std::regex shape(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$)");
  for (const ZoneCase& c : kZoneCases) {
    SCOPED_TRACE(c.tz);
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    Capture capture;
    // A fresh thread has no cached second from the previous zone.
    std::thread([&] { VG_INFO(log_, "tz"); }).join();
    std::vector<std::string> lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // The time ends at the first blank; this is the part that AfterTime drops in the other tests.
    std::string time = lines[0].substr(0, lines[0].find(' '));
    EXPECT_TRUE(std::regex_match(time, shape)) << time;
    EXPECT_TRUE(time.ends_with(c.wantSuffix)) << time;
  }
  if (saved) {
    ::setenv("TZ", savedValue.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// ---- fatal ----------------------------------------------------------------

TEST_F(LoggerTest, FatalWritesTheLineThenExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The fixture has already directed the output into its capture, so the child first points it
  // back to standard error, the only stream that EXPECT_EXIT matches.
  EXPECT_EXIT(
      {
        SetOutputFdForTest(STDERR_FILENO);
        SetMinLevel(Level::None);  // fatal lines are written whatever the level
        VG_FATAL(log_.With("svc", "dns"), "configuration validation failed: bad", kv("n", 1));
      },
      ::testing::ExitedWithCode(1), "FTL > configuration validation failed: bad n=1 svc=dns\n$");
}

TEST_F(LoggerTest, FatalInsideABatchWritesTheGatheredLinesFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exiting the process does not run the destructor of a local object, so the batch cannot write
  // its line by ending. The fatal call has to write the gathered line before its own.
  EXPECT_EXIT(
      {
        SetOutputFdForTest(STDERR_FILENO);
        LineBatch batch;
        VG_INFO(log_, "gathered");
        VG_FATAL(log_, "stop");
      },
      ::testing::ExitedWithCode(1), "INF > gathered\n.* FTL > stop\n$");
}

// ---- batches --------------------------------------------------------------

TEST_F(LoggerTest, ABatchWritesItsLinesWhenItEndsInOrder) {
  {
    LineBatch outer;
    VG_INFO(log_, "one");
    {
      LineBatch inner;  // nested: only the outermost writes
      VG_WARN(log_, "two");
    }
    VG_INFO(log_, "three");
    // The inner batch has ended by now but the outer one has not, so nothing may have reached the
    // capture yet.
    EXPECT_THAT(capture_.Lines(), IsEmpty());
  }
  EXPECT_THAT(LinesAfterTime(), ElementsAre("INF > one", "WRN > two", "INF > three"));
}

TEST_F(LoggerTest, ABatchLargerThanOneWriteStaysWholeAndInOrder) {
  // More than PIPE_BUF bytes in all, and one line longer than that alone.
  const std::string big(6000, 'x');
  {
    LineBatch batch;
    for (int i = 0; i < 100; ++i) VG_INFO(log_, "tick", kv("seq", i));
    VG_INFO(log_, "big", kv("pad", big));
    // Comes after the long line to show that a short one does not overtake it.
    VG_INFO(log_, "after");
  }
  std::vector<std::string> want;
  for (int i = 0; i < 100; ++i) want.push_back("INF > tick seq=" + std::to_string(i));
  want.push_back("INF > big pad=" + big);
  want.push_back("INF > after");
  EXPECT_THAT(LinesAfterTime(), ElementsAreArray(want));
}

// ---- threads --------------------------------------------------------------

// Lines of different lengths, some past the pipe atomicity size, from many
// threads at once; `batch` lines per LineBatch (0: none).
void logFromThreads(const Logger& log, int threadCount, int lineCount, int batch) {
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    // t is copied because the loop goes on changing it while the thread runs. log may be held by
    // reference because all threads are joined before this function returns.
    threads.emplace_back([&log, t, lineCount, batch] {
      Logger lg = log.With("thread", std::to_string(t));
      // Length and letter both depend on the thread: thread 0 pads with 50 times a, thread 7 with
      // 50 + 7 * 700 = 4950 times h. A piece of another thread's line therefore shows up in the
      // check.
      std::string pad(static_cast<size_t>(50 + t * 700), static_cast<char>('a' + t));
      std::optional<LineBatch> lines;
      for (int i = 0; i < lineCount; ++i) {
        if (batch > 0 && i % batch == 0) lines.emplace();
        VG_INFO(lg, "tick", kv("seq", i), kv("pad", pad));
        if (batch > 0 && (i + 1) % batch == 0) lines.reset();
      }
    });
  }
  for (std::thread& th : threads) th.join();
}

class LinesFromManyThreads : public LoggerTest, public ::testing::WithParamInterface<int> {};
// 0 writes each line on its own and 10 gathers ten at a time, which divides the 1000 lines of a
// thread evenly.
INSTANTIATE_TEST_SUITE_P(Batches, LinesFromManyThreads, ::testing::Values(0, 10));

TEST_P(LinesFromManyThreads, NeverInterleave) {
  // The pattern below reads the thread number as a single digit, so this must not go above 10.
  constexpr int kThreads = 8;
  constexpr int kLines = 1000;
  logFromThreads(log_, kThreads, kLines, GetParam());

  std::vector<std::string> lines = capture_.Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  // The padding is checked by hand: std::regex recurses per character.
  std::regex rest(R"(^\S+ INF > tick pad=P seq=(\d+) thread=(\d)$)");
  std::vector<int> next(kThreads, 0);
  int bad = 0;
  for (const std::string& l : lines) {
    size_t from = l.find(" pad=");
    size_t to = l.find(" seq=");
    std::smatch m;
    std::string shortened;
    // Puts the letter P in place of the padding so that the regex sees a short line. If a mark is
    // missing or out of order, shortened stays empty, fails the match and is counted as torn.
    if (from != std::string::npos && to != std::string::npos && to > from) {
      shortened = l.substr(0, from) + " pad=P" + l.substr(to);
    }
    if (!std::regex_match(shortened, m, rest)) {
      // Prints the first two bad lines and only counts the rest, so a broken run does not flood
      // the output.
      if (++bad < 3) ADD_FAILURE() << "torn line: " << l.substr(0, 200);
      continue;
    }
    // The match results point into shortened, which must stay unchanged as long as m is read.
    int t = std::stoi(m[2]);
    // 5 is the length of " pad=", so this is the padding alone, taken from the full line.
    std::string pad = l.substr(from + 5, to - from - 5);
    if (pad != std::string(static_cast<size_t>(50 + t * 700), static_cast<char>('a' + t))) {
      if (++bad < 3) ADD_FAILURE() << "torn padding: " << l.substr(0, 200);
      continue;
    }
    EXPECT_EQ(std::stoi(m[1]), next[t]) << "lines of one thread keep their order";
    // Set from the line itself and not just raised by one, so a single gap does not make each
    // later line of that thread fail too.
    next[t] = std::stoi(m[1]) + 1;
  }
  EXPECT_EQ(bad, 0);
  // A thread whose last line had seq=999 leaves 1000 here; a lost tail would leave less.
  EXPECT_THAT(next, ElementsAreArray(std::vector<int>(kThreads, kLines)));
}

}  // namespace
}  // namespace veilgate::log
