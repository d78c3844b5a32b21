#include <gtest/gtest.h>

#include "common/text.h"

namespace klimora::common {
namespace {

TEST(Text, TrimRemovesEveryKindOfBlank) {
  EXPECT_EQ(trim("  客厅 \t\n"), "客厅");
  EXPECT_EQ(trim("\xE3\x80\x80主卧\xC2\xA0"), "主卧");  // U+3000, U+00A0
  EXPECT_EQ(trim("a b"), "a b");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim(""), "");
}

// Names read from the processor are made fit as typed names must be: what
// the operator could not type becomes a blank, and the result passes the
// rule typed names pass.
TEST(Text, FitNameMakesProcessorNamesPassTheTypedRule) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"\t=1+1", "=1+1"},
      {"a,b\"c\"\r\nd", "a,b\"c\" d"},
      {"客厅\xC2\xA0\xC2\xA0一楼", "客厅 一楼"},           // U+00A0 inside
      {"\xE2\x80\xAE" "evil", "evil"},                     // U+202E
      {"a\x7F\xC2\x85" "b", "a b"},                          // DEL, U+0085
      {"\r\n\t", ""},
      {"主卧", "主卧"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_name(c.in), c.out) << c.in;
    EXPECT_FALSE(unfit_name_char(fit_name(c.in)).has_value()) << c.in;
  }
}

TEST(Text, CharactersNotBytes) {
  EXPECT_EQ(char_count("客厅ab"), 4u);
  EXPECT_EQ(first_chars("客厅ab", 3), "客厅a");
  EXPECT_EQ(first_chars("ab", 48), "ab");
  EXPECT_EQ(pad_right("客厅", 4), "客厅  ");
  EXPECT_EQ(pad_left("客", 3), "  客");
  EXPECT_EQ(lower_ascii("Whole HOUSE 全屋"), "whole house 全屋");
}

TEST(Text, DisplayWidthCountsTerminalColumns) {
  struct Case {
    const char* text;
    size_t columns;
  };
  const Case cases[] = {
      {"", 0},           {"zone 12", 7}, {"当前温度", 8}, {"20.5°C", 6},  {"✓", 1},
      {"ＡＢ", 4},       {"e\xCC\x81", 1}, {"한국", 4},     {"区 +1", 5},
  };
  for (const Case& c : cases) EXPECT_EQ(display_width(c.text), c.columns) << c.text;
}

TEST(Text, CommaItemsAreTrimmedAndNeverEmpty) {
  using Items = std::vector<std::string>;
  EXPECT_EQ(comma_items("1, 2,,3 "), (Items{"1", "2", "3"}));
  EXPECT_EQ(comma_items(" 客厅:6 ,\u3000,主卧"), (Items{"客厅:6", "主卧"}));
  EXPECT_EQ(comma_items(""), Items{});
  EXPECT_EQ(comma_items(",,"), Items{});
  EXPECT_EQ(replace_all("2：6，3", "，", ","), "2：6,3");
  EXPECT_EQ(replace_all("a--b--", "--", "-"), "a-b-");
}

}  // namespace
}  // namespace klimora::common
