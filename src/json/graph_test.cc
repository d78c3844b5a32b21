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

// The reader learns the same number while reading: the planner takes it
// instead of walking the document again, so any difference would number new
// objects differently.
TEST(Graph, ReaderLearnsMaxIdAsTheWalkFindsIt) {
  const char* docs[] = {
      R"({"$id":"3","a":[{"$id":"12"},{"$id":"1x"}],"b":{"$id":40}})",
      R"({"$id":"007"})",
      R"({"$id":""})",
      R"({"a":{"$ref":"99"}})",
      R"("5")",
      R"([])",
      R"({})",
      R"([[{"$id":"8"}],{"x":{"y":[{"$id":"77"}]}},{"$id":"9"}])",
      // What a `$id` member holds is not looked into.
      R"({"$id":{"$id":"500"},"k":{"$id":"4"}})",
      R"({"$id":[{"$id":"500"}]})",
      // A repeated key takes the last value: an earlier one no longer counts.
      R"({"a":{"$id":"900"},"a":{"$id":"2"}})",
      R"({"$id":"900","$id":"3"})",
      R"({"$id":"3","$id":"900"})",
      R"({"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,"k11":11,"k12":12,
          "k13":13,"k14":14,"k15":15,"k16":{"$id":"60"},"k16":{"$id":"16"},"k17":{"$id":"15"}})",
      R"({"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,"k11":11,"k12":12,
          "k13":13,"k14":14,"k15":15,"k16":{"$id":"60"},"k17":{"$id":"15"}})",
      // Too long a text saturates; escapes are read before the digits count.
      R"({"$id":"99999999999999999999999"})",
      R"({"a":{"$id":"12"},"b":{"$id":"13"}})",
  };
  for (const char* text : docs) {
    ReadFacts facts;
    facts.max_id = -1;
    Value v = parse(text, facts);
    EXPECT_EQ(facts.max_id, max_id(v)) << text;
    ReadFacts from_bytes;
    parse_bytes(text, Utf8Errors::Replace, from_bytes);
    EXPECT_EQ(from_bytes.max_id, max_id(v)) << text;
  }
  ReadFacts damaged;
  parse_bytes("{\"n\":\"\xff\",\"c\":{\"$id\":\"31\"}}", Utf8Errors::Replace, damaged);
  EXPECT_EQ(damaged.max_id, 31);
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
