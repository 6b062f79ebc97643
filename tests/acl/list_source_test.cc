/*
 * Exercises the way a list travels from a file or an HTTP server to a callback that takes one line
 * at a time, and the thread that repeats such loads. The tests climb from pure functions
 * (splitting, URL recognition, lower-casing, error text) to whole reads through readSource, which
 * collects the lines and the status. Those reads share a fixture holding a temporary folder, the
 * captured log and a local server, so a test can compare lines, log and requests with one another.
 * The worker tests need none of that: they count callbacks with atomics and wait for a number of
 * loads instead of sleeping.
 */
#include "acl/list_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "lists_test_support.h"

namespace veilgate::acl {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::HttpServer;
using ::testing::IsEmpty;
using testing::LogLines;
using testing::TempDir;

// ---- line splitting ---------------------------------------------------------

std::vector<std::string> splitInChunks(std::string_view input, size_t chunk) {
  std::vector<std::string> lines;
  LineSplitter splitter([&](std::string_view line) {
    // Copied into a string of its own, so the result doesn't depend on how long the view stays
    // valid.
    lines.emplace_back(line);
    return true;
  });
  // Feed's result is ignored on purpose: after a stop the remaining chunks still go in, and the
  // expected lines show that they deliver nothing. The chunk must not be 0, or the loop would
  // never advance. substr shortens the last piece, and an empty input makes no Feed call at all.
  for (size_t at = 0; at < input.size(); at += chunk) splitter.Feed(input.substr(at, chunk));
  // An unterminated last line comes out only here: for "a\nb", Feed can deliver "a", but "b" has
  // to wait until the end is known.
  splitter.Finish();
  return lines;
}

// The name becomes part of the test's name, so two cases must still differ once their punctuation
// and spaces are replaced.
struct SplitCase {
  const char* name;
  std::string input;
  std::vector<std::string> lines;
};

// The two sides of the limit: kMaxListLine - 1 bytes pass, one more ends the reading. Both strings
// must be defined before kSplitCases, which copies them while it is initialised, in order of
// definition.
const std::string kLongestLine(kMaxListLine - 1, 'x');
const std::string kTooLongLine(kMaxListLine, 'x');

// The carriage return case cuts one 'x' from the longest line, so text and '\r' together are again
// kMaxListLine - 1 bytes. The binary case passes its length, 6, because the NUL after 'a' would
// otherwise end the string there.
const SplitCase kSplitCases[] = {
    {"line feeds", "a\nb\n", {"a", "b"}},
    {"last line without line feed", "a\nb", {"a", "b"}},
    {"carriage returns before line feeds dropped", "a\r\nb\r\n", {"a", "b"}},
    {"only the last carriage return dropped", "a\r\r\n", {"a\r"}},
    {"carriage return inside a line kept", "a\rb\n", {"a\rb"}},
    {"carriage return ending the stream dropped", "a\nx\r", {"a", "x"}},
    {"empty lines", "\n\n", {"", ""}},
    {"empty stream", "", {}},
    {"longest line accepted", "first\n" + kLongestLine + "\nlast", {"first", kLongestLine, "last"}},
    {"longest line with carriage return",
     "first\n" + kLongestLine.substr(1) + "\r\nlast",
     {"first", kLongestLine.substr(1), "last"}},
    {"too long line ends the reading", "first\n" + kTooLongLine + "\nlast\n", {"first"}},
    {"too long last line without line feed", "first\n" + kTooLongLine, {"first"}},
    {"binary bytes pass through", std::string("a\0b\n\xff\xfe", 6), {std::string("a\0b", 3), "\xff\xfe"}},
};

class LineSplitterTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(LineSplitterTest, SameLinesWhateverTheChunks) {
  const SplitCase& c = GetParam();
  // Size 1 parts every '\r' from its '\n', 7 cuts at places unrelated to the lines, and size() + 1
  // hands over the whole input at once. The + 1 also keeps the step above 0 for the empty stream.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, c.input.size() + 1}) {
    EXPECT_THAT(splitInChunks(c.input, chunk), ElementsAreArray(c.lines)) << "chunk size " << chunk;
  }
}

// GoogleTest accepts only letters, digits and underscores in these names, so "empty lines" runs as
// "empty_lines".
INSTANTIATE_TEST_SUITE_P(Cases, LineSplitterTest, ::testing::ValuesIn(kSplitCases), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

TEST(LineSplitter, SinkCanStopTheReading) {
  std::vector<std::string> lines;
  LineSplitter splitter([&](std::string_view line) {
    lines.emplace_back(line);
    // The line that makes the sink return false has already been delivered, so "stop" is among the
    // lines while "b" is not.
    return line != "stop";
  });
  EXPECT_FALSE(splitter.Feed("a\nstop\nb\nc"));
  // "c" has no line feed and would normally be delivered at this point; after a stop, Finish must
  // hold it back.
  splitter.Finish();
  EXPECT_TRUE(splitter.Stopped());
  EXPECT_THAT(lines, ElementsAre("a", "stop"));
}

// ---- path kinds and lower-casing ----------------------------------------------

TEST(IsURL, ExactLowerCasePrefixes) {
  const struct {
    const char* path;
    bool url;
  } cases[] = {
      {"http://example.test/list.csv", true},  {"https://example.test/list.csv", true},
      {"HTTP://example.test/list.csv", false}, {"Https://example.test/list.csv", false},
      {"ftp://example.test/list.csv", false},  {"http:/example.test", false},
      {"/srv/http://list.csv", false},         {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsURL(c.path), c.url) << c.path;
}

// Each code point is mapped alone, without looking at its neighbours: the last sigma of a word
// becomes the ordinary small one, and U+0130 becomes a plain "i" with no combining dot. Bad UTF-8
// turns into U+FFFD piece by piece, so the three bytes of an encoded surrogate give three of them.
// The literal after "\xff" is split because 'b' would be read as another hex digit.
TEST(ToLowerUnicode, SimpleCaseMappingOfEveryCodePoint) {
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"ascii", "Shop.Example.COM.,FQDN", "shop.example.com.,fqdn"},
      {"latin", "BÜCHER.Ä", "bücher.ä"},
      {"greek", "ΣΑΣ", "σασ"},
      {"cyrillic", "ПРИМЕР", "пример"},
      {"kelvin sign", "\u212A", "k"},
      {"capital sharp s", "\u1E9E", "\u00DF"},
      {"dotted capital i", "\u0130", "i"},
      {"fullwidth", "\uFF21", "\uFF41"},
      {"outside the basic plane", "\U00010400", "\U00010428"},
      {"lower case kept", "already lower ß", "already lower ß"},
      {"invalid byte",
       "a\xff"
       "b",
       "a\uFFFD"
       "b"},
      {"truncated sequence", "a\xc3", "a\uFFFD"},
      {"overlong encoding", "\xc0\xaf", "\uFFFD\uFFFD"},
      {"surrogate", "\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"nul kept", std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(ToLowerUnicode(c.in), c.out) << c.name;
}

// The reason is in lower case, unlike strerror's text on Linux, so the message can't simply be
// built from that.
TEST(OSError, ReadsLikeTheLogs) {
  EXPECT_EQ(OSError("open", "/nonexistent/list.csv", ENOENT).Message(),
            "open /nonexistent/list.csv: no such file or directory");
}

// ---- reading a source ------------------------------------------------------------

struct Read {
  // Kept apart from the lines because a source may end early and still succeed; the tests check
  // both.
  Status status;
  std::vector<std::string> lines;
};

// The sink accepts every line, so only the source itself can end the reading.
Read readSource(std::string_view path) {
  Read r;
  log::Logger logger;
  // The third argument is the text logged before a fetch; reading a file must not log it.
  r.status = ReadListSource(logger, path, "list is a URL, trying to fetch", [&](std::string_view line) {
    r.lines.emplace_back(line);
    return true;
  });
  return r;
}

class ReadListSourceTest : public ::testing::Test {
 protected:
  // The helpers can't report a failure from their constructors, so each is asked here; a failed
  // assertion in SetUp skips the test body.
  void SetUp() override {
    ASSERT_TRUE(dir_.Ok());
    ASSERT_TRUE(log_.Ok());
    ASSERT_TRUE(server_.Ok());
  }
  TempDir dir_;
  LogLines log_;
  HttpServer server_;
};

TEST_F(ReadListSourceTest, FileIsReadLineByLine) {
  // Mixes the three ways a line can end: with "\r\n", with "\n" and with the end of the file.
  std::string path = dir_.Write("list.csv", "a.example.,fqdn\r\nb.example.,suffix\nc");
  Read r = readSource(path);
  ASSERT_TRUE(r.status.has_value());
  EXPECT_THAT(r.lines, ElementsAre("a.example.,fqdn", "b.example.,suffix", "c"));
  EXPECT_THAT(log_.Lines(), ElementsAre("INF > (re)loading file: " + path));
}

TEST_F(ReadListSourceTest, MissingFileFailsWithoutMessage) {
  std::string path = dir_.File("missing.csv");
  Read r = readSource(path);
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().Message(), "open " + path + ": no such file or directory");
  // The "(re)loading file" line must not appear for a file that couldn't be opened; the caller
  // gets the error and nothing is logged.
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(ReadListSourceTest, FolderReadsAsEmptyList) {
  // Opening a folder works; reading it fails, which ends the list silently.
  Read r = readSource(dir_.Path());
  ASSERT_TRUE(r.status.has_value());
  EXPECT_THAT(r.lines, IsEmpty());
}

TEST_F(ReadListSourceTest, URLIsFetchedAndAnnounced) {
  // With nullopt as the announced length, the server sends the body's real size.
  server_.Serve("/list.csv", {200, "OK", {}, "a.example.,fqdn\nb.example.,suffix\n", std::nullopt});
  std::string url = server_.URL("/list.csv");
  Read r = readSource(url);
  ASSERT_TRUE(r.status.has_value());
  EXPECT_THAT(r.lines, ElementsAre("a.example.,fqdn", "b.example.,suffix"));
  EXPECT_THAT(log_.Lines(),
              ElementsAre("INF > list is a URL, trying to fetch", "INF > (re)fetching URL: " + url));
}

TEST_F(ReadListSourceTest, RedirectsAreFollowed) {
  server_.Redirect("/old", "/older", 301);
  // The first hop gives a bare path and this one a full URL, so both forms of Location have to be
  // resolved.
  server_.Redirect("/older", server_.URL("/list.csv"), 307);
  server_.Serve("/list.csv", {200, "OK", {}, "moved.example.,fqdn\n", std::nullopt});
  std::string url = server_.URL("/old");
  Read r = readSource(url);
  ASSERT_TRUE(r.status.has_value());
  EXPECT_THAT(r.lines, ElementsAre("moved.example.,fqdn"));
  EXPECT_THAT(server_.Requested(), ElementsAre("/old", "/older", "/list.csv"));
  // One announcement for the whole chain, naming the configured URL.
  EXPECT_THAT(log_.Lines(),
              ElementsAre("INF > list is a URL, trying to fetch", "INF > (re)fetching URL: " + url));
}

TEST_F(ReadListSourceTest, StatusIsNotExamined) {
  // Nothing is registered for this path, so the server sends its built-in 404 page, whose four
  // lines arrive as if they were list entries.
  Read r = readSource(server_.URL("/no-such-list"));
  ASSERT_TRUE(r.status.has_value());
  EXPECT_THAT(r.lines, ElementsAre("<html>", "<head><title>404 Not Found</title></head>",
                                   "<body>Not Found</body>", "</html>"));
}

TEST_F(ReadListSourceTest, RefusedConnectionFailsAndIsLogged) {
  testing::ClosedPort closed;
  std::string url = closed.URL("/list.csv");
  Read r = readSource(url);
  ASSERT_FALSE(r.status.has_value());
  const std::string& text = r.status.error().Message();
  // Only the start is compared, because the rest is the system's wording of the failure.
  EXPECT_TRUE(text.starts_with("Get \"" + url + "\": ")) << text;
  // The logged text is the returned error, word for word. No "(re)fetching URL" line comes between
  // the two.
  EXPECT_THAT(log_.Lines(), ElementsAre("INF > list is a URL, trying to fetch", "ERR > " + text));
}

TEST_F(ReadListSourceTest, BodyBrokenOffKeepsTheLinesRead) {
  // Announces 4096 bytes but sends 21, then closes.
  server_.Serve("/list.csv", {200, "OK", {}, "a.example.,fqdn\nb.exa", 4096});
  Read r = readSource(server_.URL("/list.csv"));
  ASSERT_TRUE(r.status.has_value());
  // As at the end of a stream, the piece after the last line feed is a line.
  EXPECT_THAT(r.lines, ElementsAre("a.example.,fqdn", "b.exa"));
  EXPECT_EQ(log_.CountLevel("ERR"), 0u);
}

TEST_F(ReadListSourceTest, OverlongLineInBodyEndsTheListSilently) {
  // The middle line, 100000 bytes, has to exceed kMaxListLine for this test to mean anything; the
  // line after it must be lost too.
  server_.Serve("/list.csv", {200,
                              "OK",
                              {},
                              "first.example.,fqdn\n" + std::string(100000, 'y') + "\nlast.example.,fqdn\n",
                              std::nullopt});
  Read r = readSource(server_.URL("/list.csv"));
  ASSERT_TRUE(r.status.has_value());
  EXPECT_THAT(r.lines, ElementsAre("first.example.,fqdn"));
  EXPECT_EQ(log_.CountLevel("ERR"), 0u);
  EXPECT_EQ(log_.CountLevel("WRN"), 0u);
}

// ---- the fetch itself --------------------------------------------------------------

TEST_F(ReadListSourceTest, FetchStopsAtTheRedirectLimit) {
  server_.Redirect("/loop", "/loop");
  FetchOptions options;
  options.maxRedirects = 3;
  options.onBody = [](std::string_view) { return true; };
  FetchResult r = FetchURL(server_.URL("/loop"), options);
  EXPECT_FALSE(r.responded);
  ASSERT_TRUE(r.error.has_value());
  // The first request plus the three redirects allowed by maxRedirects. The server answered each
  // time, yet responded stays false because no final reply was reached.
  EXPECT_EQ(server_.Requested().size(), 4u);
}

TEST_F(ReadListSourceTest, FetchOnlyHttpSchemes) {
  FetchOptions options;
  // Must fail even where the file exists: the scheme is refused.
  FetchResult r = FetchURL("file:///etc/hostname", options);
  EXPECT_FALSE(r.responded);
  EXPECT_TRUE(r.error.has_value());
}

// ---- the background worker ------------------------------------------------------------

TEST(ReloadWorker, ZeroIntervalLoadsOnce) {
  std::atomic<int> firsts{0}, reloads{0};
  // Declared after the counters its callbacks capture by reference, so it is destroyed before
  // them.
  ReloadWorker worker;
  worker.Start(
      [&] {
        ++firsts;
        return true;
      },
      [&] { ++reloads; }, std::chrono::nanoseconds::zero(), ReloadWorker::Tick::FromStart);
  ASSERT_TRUE(worker.WaitForLoads(1, std::chrono::seconds(10)));
  worker.Stop();
  EXPECT_EQ(firsts.load(), 1);
  EXPECT_EQ(reloads.load(), 0);
}

TEST(ReloadWorker, ReloadsUntilStopped) {
  std::atomic<int> reloads{0};
  ReloadWorker worker;
  worker.Start([] { return true; }, [&] { ++reloads; }, std::chrono::milliseconds(1),
               ReloadWorker::Tick::FromStart);
  // Four loads are the first one plus three reloads, hence the lower bound of 3 below.
  ASSERT_TRUE(worker.WaitForLoads(4, std::chrono::seconds(10)));
  worker.Stop();
  // Read only after Stop, when no reload can change the count any more; otherwise the comparison
  // with Loads could be off by one.
  int after = reloads.load();
  EXPECT_GE(after, 3);
  EXPECT_EQ(worker.Loads(), static_cast<uint64_t>(after) + 1);
  worker.Stop();  // idempotent
}

TEST(ReloadWorker, FailedFirstLoadEndsTheThread) {
  std::atomic<int> reloads{0};
  ReloadWorker worker;
  worker.Start([] { return false; }, [&] { ++reloads; }, std::chrono::milliseconds(1),
               ReloadWorker::Tick::AfterFirstLoad);
  // A failed first load still counts as a load, so this returns at once instead of running into
  // the timeout.
  ASSERT_TRUE(worker.WaitForLoads(1, std::chrono::seconds(10)));
  worker.Stop();
  EXPECT_EQ(reloads.load(), 0);
  EXPECT_EQ(worker.Loads(), 1u);
}

TEST(ReloadWorker, StopWakesALongWait) {
  // With an hour between reloads, Stop must not wait for the next tick.
  ReloadWorker worker;
  worker.Start([] { return true; }, [] {}, std::chrono::hours(1), ReloadWorker::Tick::FromStart);
  ASSERT_TRUE(worker.WaitForLoads(1, std::chrono::seconds(10)));
  worker.Stop();
  // Being woken by Stop is not a tick: it must not set off one more reload.
  EXPECT_EQ(worker.Loads(), 1u);
}

}  // namespace
}  // namespace veilgate::acl
