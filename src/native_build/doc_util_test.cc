#include "native_build/doc_util.h"

#include <gtest/gtest.h>

namespace klimora::native_build {
namespace {

// Blanks go at both ends, the Unicode ones included; characters that share a
// blank's first byte, and blanks inside, stay.
TEST(DocUtil, TrimRemovesEveryKindOfBlankAtTheEndsOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"客厅-1", "客厅-1"},
      {"  客厅 ", "客厅"},
      {"\xe3\x80\x80客厅\xe3\x80\x80", "客厅"},                  // ideographic space
      {"\xc2\xa0" "a b\xe2\x80\x89", "a b"},                      // no-break space, thin space
      {"\xc2\x85" "x\xe2\x81\x9f\x1f", "x"},                      // next line, math space, unit separator
      {"\xe3\x80\x81" "x\xe3\x80\x82", "\xe3\x80\x81" "x\xe3\x80\x82"},  // ideographic comma and full stop
      {"\xe2\x80\x8b" "x\xe2\x80\x8b", "\xe2\x80\x8b" "x\xe2\x80\x8b"},  // zero-width space is no blank
      {"\xc2\xa9" "x\xc3\xa9", "\xc2\xa9" "x\xc3\xa9"},          // copyright sign, e acute
      {"\xe1\x9a\x80\xe2\x80\xa8", ""},                           // ogham space, line separator
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace klimora::native_build
