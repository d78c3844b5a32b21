/*
 * Checks how the reader handles bytes that are not valid UTF-8, the exact fault messages it throws
 * and their positions, its limit on nesting, and which kind each number is read as.
 */
#include <string>

#include <gtest/gtest.h>

#include "json/json.h"

namespace klimora::json {
namespace {

// Each case gives the Replace output and the Drop output. A maximal subpart of a broken sequence
// counts as one fault, and each byte that cannot start a sequence counts as another, so in these
// cases the Drop output is the Replace output with every U+FFFD removed.
TEST(Decode, UndecodableBytesAreDroppedOrReplacedAsPythonDoes) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, replaced, dropped;
  } cases[] = {
      {"a\xff" "b", "a" + R + "b", "ab"},
      {"\xe5\xae", R, ""},
      {"\xe5\xae" "a", R + "a", "a"},
      {"\xed\xa0\x80x", R + R + R + "x", "x"},
      {"\xf0\x9f\x98", R, ""},
      {"\xc0\xaf", R + R, ""},
      {"\xf4\x90\x80\x80", R + R + R + R, ""},
      {"\xe0\x80\x80", R + R + R, ""},
      {"\x80\x80", R + R, ""},
      {"\xf0\x9f\x98\x80 客厅", "\xf0\x9f\x98\x80 客厅", "\xf0\x9f\x98\x80 客厅"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8(c.in, Utf8Errors::Replace), c.replaced);
    EXPECT_EQ(decode_utf8(c.in, Utf8Errors::Drop), c.dropped);
  }
}

// Only because the whole text is invalid UTF-8 does parse_bytes decode it first; the stray byte
// goes before parsing, and the other member reads unchanged.
TEST(Read, AStrayByteInAStringIsDroppedOrReplaced) {
  std::string doc = "{\"name\":\"客\xff厅\",\"ID\":5}";
  EXPECT_EQ(dump_json(parse_bytes(doc, Utf8Errors::Drop)), "{\"name\":\"客厅\",\"ID\":5}");
  EXPECT_EQ(dump_json(parse_bytes(doc, Utf8Errors::Replace)), "{\"name\":\"客\xEF\xBF\xBD厅\",\"ID\":5}");
}

// Positions count characters, not bytes: in the case with 客厅, `{`, the quote, the two three-byte
// characters, the closing quote and the space make char 6, column 7. A leading zero ends a number,
// so `[01]` and `[1.]` stop before the second digit or the dot and then want a comma.
TEST(Read, MalformedDocumentsNameWhereTheyBroke) {
  struct Case {
    std::string in, message;
  } cases[] = {
      {"\xEF\xBB\xBF{}", "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {"{\"a\":1,\n\"b\":}", "Expecting value: line 2 column 5 (char 12)"},
      {"{\"客厅\" 1}", "Expecting ':' delimiter: line 1 column 7 (char 6)"},
      {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
      {"{1:2}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"{} x", "Extra data: line 1 column 4 (char 3)"},
      {"[\"abc", "Unterminated string starting at: line 1 column 2 (char 1)"},
      {"[\"a\tb\"]", "Invalid control character at: line 1 column 4 (char 3)"},
      {"[\"\\x\"]", "Invalid \\escape: line 1 column 3 (char 2)"},
      {"[\"\\u12g4\"]", "Invalid \\uXXXX escape: line 1 column 4 (char 3)"},
      {"[01]", "Expecting ',' delimiter: line 1 column 3 (char 2)"},
      {"[-]", "Expecting value: line 1 column 2 (char 1)"},
      {"[1.]", "Expecting ',' delimiter: line 1 column 3 (char 2)"},
      {"[tru]", "Expecting value: line 1 column 2 (char 1)"},
  };
  for (const auto& c : cases) {
    try {
      parse_bytes(c.in, Utf8Errors::Drop);
      ADD_FAILURE() << "parsed: " << c.in;
    } catch (const ParseError& e) {
      EXPECT_EQ(e.what(), c.message) << c.in;
    }
  }
}

// The reader refuses more than 1000 nested containers, so 100000 brackets must throw ParseError
// instead of exhausting the stack, while 500 stay inside the limit.
TEST(Read, DeepNestingIsAnErrorNotACrash) {
  std::string deep(100000, '[');
  EXPECT_THROW(parse(deep), ParseError);
  std::string ok = std::string(500, '[') + std::string(500, ']');
  EXPECT_NO_THROW(parse(ok));
}

// An integer that fits in int64 is an Int, and a longer one keeps its text as BigInt. A fraction
// or an exponent makes a double, and `-0` has neither, so it reads as the integer 0.
TEST(Read, NumbersKeepTheirKind) {
  Value v = parse("[1, -8, 1.0, 1e2, 99999999999999999999, -0]");
  const Array& a = v.as_array();
  EXPECT_TRUE(a[0].is_int());
  EXPECT_EQ(a[1].as_int(), -8);
  EXPECT_TRUE(a[2].is_double());
  EXPECT_TRUE(a[3].is_double());
  EXPECT_EQ(a[4].type(), Type::BigInt);
  EXPECT_EQ(a[4].big_int_text(), "99999999999999999999");
  EXPECT_TRUE(a[4].is_integer());
  EXPECT_FALSE(a[4].is_int());
  EXPECT_EQ(a[5].as_int(), 0);
}

}  // namespace
}  // namespace klimora::json
