#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/graph.h"
#include "json/json.h"

namespace klimora::json {
namespace {

TEST(Graph, MaxIdCountsAllDigitTextsOnly) {
  EXPECT_EQ(max_id(parse(R"({"$id":"3","a":[{"$id":"12"},{"$id":"1x"}],"b":{"$id":40}})")), 12);
  EXPECT_EQ(max_id(parse(R"({"$id":"007"})")), 7);
  EXPECT_EQ(max_id(parse(R"({"$id":""})")), 0);
  EXPECT_EQ(max_id(parse(R"({"a":{"$ref":"99"}})")), 0);
  EXPECT_EQ(max_id(parse(R"([{"$id":"5"}])"), 9), 9);
  EXPECT_EQ(max_id(parse("5")), 0);
}

TEST(Graph, IntKeys) {
  struct Case {
    const char* key;
    std::optional<int64_t> want;
  } cases[] = {{"52045", 52045}, {"-8", -8}, {"+5", 5}, {"$id", std::nullopt}, {"abc", std::nullopt},
               {"", std::nullopt}, {"-", std::nullopt}, {"1.5", std::nullopt}, {"99999999999999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(int_key(c.key), c.want) << c.key;
}

TEST(Graph, DictionaryWalksSkipMetadataRefsAndScalars) {
  Value d = parse(R"({"$id":"1","$type":"T","5":{"ID":5},"6":{"$ref":"9"},"7":"text","-8":{"ID":-8}})");
  std::vector<std::string> items, records;
  for_each_item(&d, [&](std::string_view k, const Value&) { items.emplace_back(k); });
  for_each_record(&d, [&](std::string_view k, const Value&) { records.emplace_back(k); });
  EXPECT_EQ(items, (std::vector<std::string>{"5", "6", "-8"}));
  EXPECT_EQ(records, (std::vector<std::string>{"5", "-8"}));
  Value* none = nullptr;
  for_each_item(none, [&](std::string_view, Value&) { FAIL(); });
  Value scalar = 3;
  for_each_record(&scalar, [&](std::string_view, Value&) { FAIL(); });
}

}  // namespace
}  // namespace klimora::json
