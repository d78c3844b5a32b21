/*
 * Checks json_quote in both modes against literal expected outputs, and json_parse on a reply that
 * mixes escapes, a repeated key, numbers, null and nesting. It also checks that malformed text and
 * nesting past the depth limit are refused. The inputs go through decoding, surrogate pairing,
 * escaping and every grammar check the parser makes.
 */
#include "safedelete/json_text.h"

#include <gtest/gtest.h>

namespace klimora::safedelete {
namespace {

TEST(SafeDeleteJsonQuote, EscapesLikePythonsJsonModule) {
  struct Case {
    std::string text;
    std::string keep;
    std::string escape;
  };
  // Each case gives the input, the KEEP result and the ESCAPE result. The last two cover an
  // invalid byte and a sequence cut off at the end of the text.
  const Case cases[] = {
      {"plain /path", "\"plain /path\"", "\"plain /path\""},
      {"q\"b\\s", "\"q\\\"b\\\\s\"", "\"q\\\"b\\\\s\""},
      {"\n\r\t\b\f\x01\x1f", "\"\\n\\r\\t\\b\\f\\u0001\\u001f\"", "\"\\n\\r\\t\\b\\f\\u0001\\u001f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\"", "\"caf\\u00e9\""},
      {"\xE6\x97\xA5", "\"\xE6\x97\xA5\"", "\"\\u65e5\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\"", "\"\\ud83d\\ude00\""},
      {"bad\xFFz", "\"bad\\udcffz\"", "\"bad\\ufffdz\""},
      {"cut\xC3", "\"cut\\udcc3\"", "\"cut\\ufffd\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_quote(c.text, NonAscii::KEEP), c.keep) << c.text;
    EXPECT_EQ(json_quote(c.text, NonAscii::ESCAPE), c.escape) << c.text;
  }
}

TEST(SafeDeleteJsonParse, ReadsRepliesAndRefusesBrokenText) {
  const auto reply = json_parse(
      R"( {"ok": true, "token": "t\u00e9\ud83d\ude00", "n": -1.5e3, "x": null, "a": [1, "b", {}], "ok": false} )");
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->is_true("ok"));  // the last of a repeated member wins
  EXPECT_EQ(reply->string_member("token"), "t\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(reply->find("n")->text, "-1.5e3");
  EXPECT_EQ(reply->find("a")->items.size(), 3u);
  EXPECT_FALSE(reply->string_member("n"));
  EXPECT_FALSE(reply->string_member("missing"));

  // Each input breaks a different rule: empty text, unclosed object, missing colon, two trailing
  // commas, leading zero, raw control character, partial literal, trailing text, unknown escape
  // and missing comma.
  for (const char* bad : {"", "{", "{\"a\" 1}", "[1,]", "{\"a\":1,}", "01", "\"ctl\x01\"", "tru", "{} x",
                          "\"\\q\"", "[1 2]"}) {
    EXPECT_FALSE(json_parse(bad)) << bad;
  }
  // Balanced, but 200 levels deep, past the parser's limit of 64.
  std::string deep(200, '[');
  EXPECT_FALSE(json_parse(deep + std::string(200, ']')));
}

}  // namespace
}  // namespace klimora::safedelete
