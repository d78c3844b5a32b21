/*
 * Checks max_id, clone, check_references, _numeric and the template lookups on small inline
 * documents.
 */
#include "climate_bulk_add/clone.h"

#include <gtest/gtest.h>

#include "climate_bulk_add/engine_fixtures.h"
#include "json/json.h"

namespace klimora::climate_bulk_add {
namespace {

using testing::parse;

TEST(BulkMaxId, CountsOnlyAllDigitTexts) {
  // "x7" is not all digits. "007" counts as 7, while the numeric 12 and the empty "" are ignored,
  // so the text "12" is the largest. A `$ref` never counts, so 40 wins in the last case.
  struct Case {
    const char* doc;
    int64_t want;
  } cases[] = {
      {R"({"a":1,"$id":"x7"})", 0},
      {R"({"$id":"007","b":[{"$id":"12"},{"$id":12},{"$id":""}]})", 12},
      {R"([[{"x":{"$id":"40"}}],{"$ref":"99"}])", 40},
  };
  for (const auto& c : cases) EXPECT_EQ(max_id(parse(c.doc)), c.want) << c.doc;
  // An empty document gives 0, so the first id issued is "1".
  IdAlloc ids(max_id(parse("{}")));
  EXPECT_EQ(ids.next(), "1");
}

TEST(BulkClone, GivesFreshIdsAndRepointsOnlyInsideReferences) {
  const json::Value target = parse(R"({"$id":"1","x":{"$id":"30"}})");
  const json::Value pair = parse(
      R"({"d":{"$id":"5","load":{"$ref":"6"},"room":{"$ref":"2"}},"l":{"$id":"6","dev":{"$ref":"5"},"tags":[{"$id":"7"}]}})");
  // The target's largest id is 30, so the first clone takes 31 to 33 in pre-order (d, l, then the
  // tag) and the second continues at 34. The outside `$ref` "2` stays as it is in both.
  IdAlloc ids(max_id(target));
  const json::Value a = clone(pair, ids);
  const json::Value b = clone(pair, ids);
  EXPECT_EQ(json::dump_json(a),
            R"({"d":{"$id":"31","load":{"$ref":"32"},"room":{"$ref":"2"}},"l":{"$id":"32","dev":{"$ref":"31"},"tags":[{"$id":"33"}]}})");
  EXPECT_EQ(json::dump_json(b),
            R"({"d":{"$id":"34","load":{"$ref":"35"},"room":{"$ref":"2"}},"l":{"$id":"35","dev":{"$ref":"34"},"tags":[{"$id":"36"}]}})");
  EXPECT_EQ(json::dump_json(pair).find("31"), std::string::npos);  // the source stays as it was
}

TEST(BulkCheckReferences, ListsDuplicatesAndDanglingReferences) {
  // "9" three times and "17" twice list as '17' before '9' in text order. A dangling ref named
  // twice is listed once. Of eight duplicated ids only five show, with "10" and "11" sorting
  // before "2".
  struct Case {
    const char* doc;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"$id":"1","a":{"$ref":"1"}})", {}},
      {R"({"$id":"9","a":[{"$id":"9"},{"$id":"9"}],"b":{"$id":"17"},"c":{"$id":"17"}})",
       {"L: duplicate $id ['17', '9']"}},
      {R"({"$id":"1","a":{"$ref":"4"},"b":{"$ref":"4"}})", {"L: dangling $ref ['4']"}},
      {R"([{"$id":"1"},{"$id":"1"},{"$id":"2"},{"$id":"2"},{"$id":"3"},{"$id":"3"},{"$id":"4"},{"$id":"4"},
          {"$id":"5"},{"$id":"5"},{"$id":"6"},{"$id":"6"},{"$id":"10"},{"$id":"10"},{"$id":"11"},{"$id":"11"},
          {"$ref":"x"}])",
       {"L: duplicate $id ['1', '10', '11', '2', '3']", "L: dangling $ref ['x']"}},
      // The walk does not look inside an $id or $ref value.
      {R"({"$id":"1","$ref":{"$id":"1"}})", {"L: dangling $ref [{\"$id\":\"1\"}]"}},
  };
  for (const auto& c : cases) EXPECT_EQ(check_references(parse(c.doc), "L"), c.want) << c.doc;
}

// `$id` and `$type` are metadata, "abc" is no integer and "7" holds text. That leaves 5, -8 and 9,
// with the sign accepted.
TEST(BulkNumeric, SkipsMetadataTextsAndNonIds) {
  const json::Value doc =
      parse(R"({"devices":{"$id":"2","$type":"T","5":{"a":1},"abc":{"a":2},"7":"text","-8":{"a":3},"+9":{"a":4}}})");
  NumericEntries got = _numeric(doc, "devices");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, 5);
  EXPECT_EQ(got[1].first, -8);
  EXPECT_EQ(got[2].first, 9);
  EXPECT_TRUE(_numeric(doc, "loads").empty());
  EXPECT_TRUE(_numeric(parse(R"({"loads":null})"), "loads").empty());
}

// Device "9" is first in stored order though 3 is smaller, and its load is "11", whose
// parentDeviceID is 9.
TEST(BulkTemplateLookup, FirstDeviceAndItsLoad) {
  const json::Value climate = parse(
      R"({"devices":{"$id":"1","9":{"ID":9},"3":{"ID":3}},"loads":{"$id":"2","10":{"parentDeviceID":3},"11":{"parentDeviceID":9}}})");
  Entry dev = first_thermostat(climate);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev.key, "9");
  Entry load = load_of(climate, *dev.value->find("ID"));
  ASSERT_TRUE(load);
  EXPECT_EQ(load.key, "11");
  // No load names device 4, and a devices map holding only `$id` has no thermostat.
  EXPECT_FALSE(load_of(climate, json::Value(4)));
  EXPECT_FALSE(first_thermostat(parse(R"({"devices":{"$id":"1"}})")));
  EXPECT_FALSE(first_thermostat(parse("{}")));
}

}  // namespace
}  // namespace klimora::climate_bulk_add
