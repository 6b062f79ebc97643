#include "diag/request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace veilgate::diag {
namespace {

TEST(Request, Seconds) {
  struct Case {
    std::optional<std::string> in;
    std::optional<int> want;
    const char* error;
  };
  const Case cases[] = {
      {"30", 30, ""},
      {"1", 1, ""},
      {"300", 300, ""},
      {std::nullopt, std::nullopt, "seconds is required: the number of seconds to record, 1 to 300"},
      {"0", std::nullopt, "seconds must be between 1 and 300, got 0"},
      {"-5", std::nullopt, "seconds must be between 1 and 300, got -5"},
      {"301", std::nullopt, "seconds must be between 1 and 300, got 301"},
      {"99999999999999999999", std::nullopt,
       "seconds must be a whole number of seconds, got \"99999999999999999999\""},
      {"abc", std::nullopt, "seconds must be a whole number of seconds, got \"abc\""},
      {"", std::nullopt, "seconds must be a whole number of seconds, got \"\""},
      {"1.5", std::nullopt, "seconds must be a whole number of seconds, got \"1.5\""},
      {"+3", std::nullopt, "seconds must be a whole number of seconds, got \"+3\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.value_or("<absent>"));
    auto got = ParseSeconds(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(Request, Form) {
  EXPECT_EQ(ParseForm(std::nullopt).value(), Form::Compressed);
  EXPECT_EQ(ParseForm("0").value(), Form::Compressed);
  EXPECT_EQ(ParseForm("1").value(), Form::Text);
  EXPECT_EQ(ParseForm("2").value(), Form::Text);
  for (const char* bad : {"", "-1", "yes", "1x"}) EXPECT_FALSE(ParseForm(std::string(bad))) << bad;
}

TEST(Request, SymbolList) {
  EXPECT_EQ(ParseSymbolRequest("0x401000+7f00+zz++0X10+0x"), (std::vector<uint64_t>{0x401000, 0x7f00, 0x10}));
  EXPECT_TRUE(ParseSymbolRequest("").empty());
  EXPECT_TRUE(ParseSymbolRequest("0x1ffffffffffffffff").empty());  // does not fit 64 bits
  std::string many;
  for (size_t i = 0; i < kMaxSymbols + 5; ++i) many += "0x1+";
  EXPECT_EQ(ParseSymbolRequest(many).size(), kMaxSymbols);
}

}  // namespace
}  // namespace veilgate::diag
