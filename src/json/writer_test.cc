/*
 * Tests that dumped text matches the platform's written form. Hand-made cases cover each escaping
 * and number rule. Further tests cover the spaced, indented and ASCII forms, key order after
 * edits, and the counted size against the written size. Streamed output is compared with string
 * output, and a generated corpus is compared with Python's texts. Most checks parse a text and
 * compare the dump of the result with an exact expected text.
 */
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.h"
#include "json/test_corpus.h"

namespace klimora::json {
namespace {

// Parses the text and writes it back in the platform's compact form.
std::string round_trip(std::string_view text) { return dump_json(parse(text)); }

// Every rule of the written form, one case each.
TEST(WrittenForm, HandMadeCases) {
  // Each case pairs an input with the exact dump of its parse. For example, 1e16 has exponent 16
  // and is written 1e+16, while 1e15 is written in full with ".0". The integer -0 prints as 0, but
  // -0.0 keeps its sign. A repeated "a" keeps its first place and takes the last value.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"( { "b" : 1 , "a" : [ 1 , 2 ] } )", R"({"b":1,"a":[1,2]})"},
      {R"({"name":"客厅"})", "{\"name\":\"客厅\"}"},
      {R"({"name":"\u5ba2\u5385"})", "{\"name\":\"客厅\"}"},
      {R"(["\"","\\","\/","/"])", R"(["\"","\\","/","/"])"},
      {R"(["\b\t\n\f\r"])", R"(["\b\t\n\f\r"])"},
      {R"(["\u0000\u0001\u001f\u000b"])", R"(["\u0000\u0001\u001f\u000b"])"},
      {"[\"\x7f\"]", "[\"\x7f\"]"},
      {R"(["\ud83d\ude00"])", "[\"\xF0\x9F\x98\x80\"]"},
      {"[21.0,1e-05,1e16,1E16,1e15,0.1,5e-324,-0.0,0.0001,100.5]",
       "[21.0,1e-05,1e+16,1e+16,1000000000000000.0,0.1,5e-324,-0.0,0.0001,100.5]"},
      {"[1.7976931348623157e308,2.5e-8,12345678901234567890.0]",
       "[1.7976931348623157e+308,2.5e-08,1.2345678901234567e+19]"},
      {"[1e400,-1e400,1e-400]", "[Infinity,-Infinity,0.0]"},
      {"[NaN,Infinity,-Infinity]", "[NaN,Infinity,-Infinity]"},
      {"[-0,0,-8,9223372036854775807,-9223372036854775808]",
       "[0,0,-8,9223372036854775807,-9223372036854775808]"},
      {"[9223372036854775808,-9223372036854775809,123456789012345678901234567890]",
       "[9223372036854775808,-9223372036854775809,123456789012345678901234567890]"},
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {"[true,false,null,{},[]]", "[true,false,null,{},[]]"},
  };
  // The input is printed on failure so the failing case can be found.
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.in), c.out) << c.in;
}

TEST(WrittenForm, OtherForms) {
  Value v = parse(R"({"host":"10.0.0.5","user":"hello","n":[1,{}],"名":"客厅😀"})");
  // The spaced form puts a space after each comma and each colon, at every depth, and leaves
  // non-ASCII text as UTF-8.
  EXPECT_EQ(dump_spaced(v), R"({"host": "10.0.0.5", "user": "hello", "n": [1, {}], "名": "客厅😀"})");
  // Called without an indent, the expected text shows one space per level and a bare comma at each
  // line end.
  EXPECT_EQ(dump_indented(parse(R"({"host":"10.0.0.5","user":"hello"})")),
            "{\n \"host\": \"10.0.0.5\",\n \"user\": \"hello\"\n}");
  EXPECT_EQ(dump(v, DumpOptions{",", ":", -1, true}), R"({"host":"10.0.0.5","user":"hello","n":[1,{}],"\u540d":"\u5ba2\u5385\ud83d\ude00"})");
}

TEST(WrittenForm, KeysAddedLaterGoToTheEndAndAssignedKeysStay) {
  Value v = parse(R"({"$id":"1","b":1,"a":2})");
  // A new key c goes to the end, and the assigned b keeps its place; a is erased and set again, so
  // it now follows c.
  v["c"] = 3;
  v["b"] = "x";
  v.as_object().erase("a");
  v["a"] = Value::array();
  EXPECT_EQ(dump_json(v), R"({"$id":"1","b":"x","c":3,"a":[]})");
}

// The counted size is the written size, whatever the text holds.
TEST(WrittenForm, CountedSizeIsTheWrittenSize) {
  // The cases sit where widths change (9/10, -10), at the int64 limits, on big integers and
  // special doubles, on escapes that lengthen text, and on nested empty containers.
  const char* const cases[] = {
      "0", "-1", "9", "10", "-10", "9223372036854775807", "-9223372036854775808",
      "123456789012345678901234567890", "-98765432109876543210", "1.5", "1e+16", "1e-05", "-0.0", "NaN",
      "-Infinity", R"("")", R"("quote \" backslash \\ tab \t nul \u0000 del \u007f")",
      R"("\u6e29\u63a7\u5668 and more than thirteen bytes \ud83d\ude00")", R"("plain text of exactly 13")",
      R"({"a \"key\"":[1,-2,{"\u4e2d":null}],"b":true,"c":false})", "[[],{},[[{}]]]"};
  for (const char* text : cases) {
    Value v = parse(text);
    EXPECT_EQ(dumped_size(v), dump_json(v).size()) << text;
  }
}

// Written to a stream a buffer at a time, the bytes are the same: across
// buffer boundaries, and with one text longer than a whole buffer.
TEST(WrittenForm, StreamedBytesAreTheWrittenBytes) {
  Object big;
  for (int i = 0; i < 20000; ++i)
    big.set("key " + std::to_string(i), Value(Object{{"名称", "温控器 " + std::to_string(i)}, {"n", i}}));
  // The long text ends in a quote and a newline, so escapes follow directly after the long run.
  big.set("long", std::string(200000, 'x') + "\"\n");
  const Value doc(std::move(big));
  // Both the whole document and the single record at index 7 are streamed.
  for (const Value* v : {&doc, &doc.as_object().at_index(7).value}) {
    std::ostringstream out;
    const size_t n = dump_json_to(*v, out);
    const std::string want = dump_json(*v);
    // dump_json_to returns the number of bytes it wrote, which must equal the string's length.
    EXPECT_EQ(n, want.size());
    EXPECT_TRUE(out.str() == want);
  }
}

TEST(WrittenForm, AgreesWithPythonOnAGeneratedCorpus) {
  const int kDocs = 4000;
  // Each document comes as five texts in order: the input, Python's compact, spaced, indented and
  // ASCII forms.
  auto texts = read_corpus(kDocs, 20261216);
  ASSERT_EQ(texts.size(), static_cast<size_t>(kDocs) * 5) << "the corpus generator did not run";
  int failures = 0;
  // The loop stops after five failures and steps five texts at a time.
  for (size_t i = 0; i < texts.size() && failures < 5; i += 5) {
    const std::string& input = texts[i];
    const std::string& compact = texts[i + 1];
    Value from_input = parse(input);
    Value from_python = parse(compact);
    auto check = [&](const std::string& got, const std::string& want, const char* what) {
      if (got != want) {
        ++failures;
        ADD_FAILURE() << what << " differs for document " << i / 5 << "\ninput: " << input << "\nwant:  " << want
                      << "\ngot:   " << got;
      }
    };
    check(dump_json(from_input), compact, "compact form of the input");
    check(dump_json(from_python), compact, "compact form of Python's text");
    check(dumps_like_ch(from_python), compact, "dumps_like_ch");
    // The sizes are compared first and passed to check as text only when they differ.
    if (dumped_size(from_input) != compact.size()) check(std::to_string(dumped_size(from_input)), std::to_string(compact.size()), "dumped_size");
    check(dump_spaced(from_input), texts[i + 2], "spaced form");
    check(dump_indented(from_input, 1), texts[i + 3], "indented form");
    check(dump(from_input, DumpOptions{",", ":", -1, true}), texts[i + 4], "ASCII form");
  }
}

// null and a missing value show as None, booleans as True or False, strings without quotes, and
// everything else as compact JSON.
TEST(Shown, AValueAsTheOperatorReadsIt) {
  const struct {
    const char* doc;
    const char* text;
  } cases[] = {
      {R"("客厅")", "客厅"}, {"null", "None"}, {"true", "True"}, {"false", "False"},
      {"-8", "-8"},          {"2.5", "2.5"},   {R"({"a": [1, "b"]})", R"({"a":[1,"b"]})"},
  };
  for (const auto& c : cases) {
    const Value v = parse(c.doc);
    EXPECT_EQ(shown(&v), c.text) << c.doc;
  }
  EXPECT_EQ(shown(nullptr), "None");
}

}  // namespace
}  // namespace klimora::json
