#include "diag/profiles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "diag/diagnostics.h"
#include "proto_reader.h"
#include "task/registry.h"

namespace veilgate::diag {
namespace {

TEST(Profiles, TaskProfileInBothForms) {
  task::Record a("probe task");
  task::Record b("probe task");
  task::Parked parked(b, "probe wait");

  auto text = RenderProfile("task", Form::Text);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_NE(text->find("1 @ probe task\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("waiting on probe wait"), std::string::npos) << *text;
  EXPECT_NE(text->find("profiles_test.cc:"), std::string::npos) << *text;

  auto gz = RenderProfile("task", Form::Compressed);
  ASSERT_TRUE(gz);
  auto p = testing::decodeProfile(*gz);
  ASSERT_TRUE(p);
  EXPECT_GE(p->Messages(2).size(), 2u);
  EXPECT_NE(std::find(p->strings.begin(), p->strings.end(), "probe wait"), p->strings.end());
}

TEST(Profiles, UnknownAndUnavailable) {
  auto unknown = RenderProfile("goroutine", Form::Text);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Kind(), ErrorKind::NotFound);
  EXPECT_EQ(unknown.error().Message(), "unknown profile: goroutine");

  EXPECT_FALSE(LeakProfileAvailable());
  bool written = false;
  auto leak = WriteTaskLeakProfile(
      [&](std::string_view) {
        written = true;
        return Ok();
      },
      Form::Compressed);
  ASSERT_FALSE(leak);
  EXPECT_TRUE(leak.error().Message().starts_with("profile \"taskleak\" is unavailable in this build"));
  EXPECT_FALSE(written);
}

std::string legacyFile(std::vector<uint64_t> words) {
  std::string out(words.size() * 8, '\0');
  std::memcpy(out.data(), words.data(), out.size());
  return out + "maps text\n";
}

// The sampled heap exists only on tcmalloc with sampling on; otherwise the
// answer says why.
TEST(Profiles, HeapServedOrPlainlyUnavailable) {
  auto heap = RenderProfile("heap", Form::Compressed);
  if (!heap) {
    EXPECT_TRUE(heap.error().Message().starts_with("profile \"heap\" is unavailable"))
        << heap.error().Message();
  } else {
    EXPECT_TRUE(testing::decodeProfile(*heap));
  }
}

TEST(Profiles, ConvertsCPUProfilerFiles) {
  uint64_t pc = reinterpret_cast<uint64_t>(&deflateEnd);
  std::string good = legacyFile({0, 3, 0, 10000, 0, /*count*/ 7, /*depth*/ 2, pc, pc + 1, 0, 1, 0});
  auto text = ConvertCPUProfile(good, Form::Text, 1, 2, "cpu");
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_NE(text->find("total samples: 7"), std::string::npos) << *text;

  auto gz = ConvertCPUProfile(good, Form::Compressed, 1, 2, "cpu");
  ASSERT_TRUE(gz);
  auto p = testing::decodeProfile(*gz);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Messages(2).size(), 1u);
  EXPECT_EQ(p->Messages(4).size(), 2u);

  const std::string bad[] = {
      "", legacyFile({1, 3, 0, 10000, 0}),         // not the header
      legacyFile({0, 3, 0, 10000, 0, 7, 900000}),  // a record deeper than the file
  };
  for (const std::string& b : bad) EXPECT_FALSE(ConvertCPUProfile(b, Form::Text, 0, 0, "cpu"));
}

TEST(Diagnostics, IsLoopbackAddr) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:6060", true},  {"127.1.2.3:6060", true},
      {"[::1]:6060", true},      {"localhost:6060", true},
      {"0.0.0.0:6060", false},   {":6060", false},
      {"[::]:6060", false},      {"example.com:6060", false},
      {"127.0.0.1", false},      {"", false},
      {"10.0.0.1:80", false},    {"[::ffff:127.0.0.1]:1", false},
      {"LOCALHOST:6060", false},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(isLoopbackAddr(text), want);
  }
}

TEST(Diagnostics, CancelSignalRunsHandlersOnce) {
  CancelSignal cancel;
  int runs = 0;
  cancel.OnFire([&] { ++runs; });
  cancel.Fire();
  cancel.Fire();
  EXPECT_EQ(runs, 1);
  cancel.OnFire([&] { ++runs; });  // already fired: runs at once
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace veilgate::diag
