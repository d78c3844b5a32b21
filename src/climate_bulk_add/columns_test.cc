#include "climate_bulk_add/columns.h"

#include <gtest/gtest.h>

#include "common/message.h"

namespace klimora::climate_bulk_add {
namespace {

// Chinese names line up with ASCII ones under English headings; the Chinese
// tables keep their character widths.
TEST(Columns, EnglishPadsToTerminalColumnsChineseToCharacters) {
  struct Case {
    common::Lang lang;
    const char* text;
    size_t width;
    const char* expected;
  } cases[] = {
      {common::Lang::en, "客厅", 8, "客厅    "},
      {common::Lang::en, "Living", 8, "Living  "},
      {common::Lang::en, "主卧室啊啊", 8, "主卧室啊啊"},  // wider than the column: as it is
      {common::Lang::zh, "客厅", 8, "客厅      "},
      {common::Lang::zh, "Living", 8, "Living  "},
  };
  for (const Case& c : cases) {
    common::LangScope scope(c.lang);
    EXPECT_EQ(cell(c.text, c.width), c.expected) << common::lang_tag(c.lang) << " " << c.text;
  }
}

}  // namespace
}  // namespace klimora::climate_bulk_add
