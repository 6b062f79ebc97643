// Quote shows user-supplied text in error messages: every byte must come out
// visible and unambiguous, whatever the input.
#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace veilgate {
namespace {

TEST(Quote, EscapesWhatWouldBeInvisibleOrAmbiguous) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t\a\b\f\v", R"("\n\r\t\a\b\f\v")"},
      {std::string("nul\0byte", 8), R"("nul\x00byte")"},
      {"\x1b[31m", R"("\x1b[31m")"},
      {"del\x7f", R"("del\x7f")"},
      {"b\xc3\xbc"
       "cher",
       "\"b\xc3\xbc"
       "cher\""},  // UTF-8 passes as it is
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace veilgate
