#include "net/burst.h"

#include <gtest/gtest.h>

#include <string>

namespace veilgate::net {
namespace {

void appendMark(void* out) { *static_cast<std::string*>(out) += "x"; }

TEST(Burst, DefersToTheOutermostEndOnceAndRunsAtOnceOutside) {
  std::string ran;
  EXPECT_FALSE(AtBurstEnd(appendMark, &ran));  // no burst: at once
  EXPECT_EQ(ran, "x");
  ran.clear();
  {
    Burst outer;
    {
      Burst inner;
      EXPECT_TRUE(AtBurstEnd(appendMark, &ran));
      EXPECT_TRUE(AtBurstEnd(appendMark, &ran));  // the same work: once
    }
    EXPECT_EQ(ran, "");  // the outer burst is still open
  }
  EXPECT_EQ(ran, "x");
}

// Work that registers again while it runs (it produced more) runs again at
// once instead of being lost.
struct Again {
  int runs = 0;
  static void run(void* p) {
    auto* self = static_cast<Again*>(p);
    if (++self->runs == 1) AtBurstEnd(run, self);
  }
};

TEST(Burst, WorkRegisteredWhileEndingRunsAtOnce) {
  Again a;
  {
    Burst b;
    AtBurstEnd(Again::run, &a);
  }
  EXPECT_EQ(a.runs, 2);
  Burst next;  // nothing left over from the last burst
}

TEST(Burst, MoreKindsThanItKeepsRunAtOnce) {
  std::string marks[12];
  {
    Burst b;
    for (auto& m : marks) AtBurstEnd(appendMark, &m);
    int already = 0;
    for (auto& m : marks) already += m == "x";
    EXPECT_EQ(already, 4);
  }
  for (auto& m : marks) EXPECT_EQ(m, "x");
}

}  // namespace
}  // namespace veilgate::net
