/*
 * Tests for handing out ids and renumbering copied documents. Alloc counts up from its start as
 * decimal texts and can pass over a set of held numbers. collect_ids and json::max_id read only
 * all-digit "$id" texts. reid gives each "$id" of a copy a fresh number and records old to new in
 * an IdMap, and fix_refs then rewrites the "$ref"s found in that map. global_cursor_start and
 * GlobalIds pick and hand out global IDs above what the documents already hold.
 */
#include "native_build/alloc.h"

#include <gtest/gtest.h>

#include "json/graph.h"
#include "native_build/test_fixtures.h"

namespace klimora::native_build {
namespace {

using testing::dump;
using testing::parse;

TEST(Alloc, HandsOutDecimalTextsUpward) {
  Alloc a(1);
  EXPECT_EQ(a(), "1");
  EXPECT_EQ(a(), "2");
  // peek shows the next number without taking it: after "1" and "2", it is 3.
  EXPECT_EQ(a.peek(), 3);
}

TEST(Alloc, NextAvoidingPassesOverHeldIds) {
  Alloc a(10);
  IdSet held{10, 11, 13};
  // Starting at 10 with 10, 11 and 13 held: 10 and 11 are passed over, giving 12; the next call
  // passes over 13, giving 14.
  EXPECT_EQ(a.next_avoiding(held), "12");
  EXPECT_EQ(a.next_avoiding(held), "14");
  EXPECT_EQ(a(), "15");
}

TEST(Alloc, CollectIdsReadsAllDigitTexts) {
  IdSet ids = collect_ids(parse(R"({"$id":"007","a":[{"$id":"12"},{"$id":"x1"},{"$id":40}]})"));
  // "007" counts as 7. "x1" is not all digits and 40 is a number rather than text, so neither is
  // collected.
  EXPECT_EQ(ids, (IdSet{7, 12}));
}

TEST(Reid, CopyGetsConsecutiveIdsAndInnerRefsFollow) {
  json::Value copy =
      parse(R"({"$id":"5","a":{"$id":"6","r":{"$ref":"6"}},"b":{"$id":"7"},"out":{"$ref":"2"}})");
  Alloc a(100);
  IdMap map;
  reid(copy, a, map);
  fix_refs(copy, map);
  // New ids follow document order from 100, and the inner "$ref":"6" follows its id to 101. "2"
  // has no entry in the map, so that reference is left as it was.
  EXPECT_EQ(dump(copy), R"({"$id":"100","a":{"$id":"101","r":{"$ref":"101"}},"b":{"$id":"102"},"out":{"$ref":"2"}})");
}

TEST(Reid, DuplicatedOldIdsGetDistinctNewOnesAndTheMapKeepsTheLater) {
  json::Value copy = parse(R"({"x":{"$id":"abc"},"y":[{"$id":"abc"}],"r":{"$ref":"abc"}})");
  Alloc a(1);
  IdMap map;
  reid(copy, a, map);
  fix_refs(copy, map);
  // Both "abc" ids get their own number, but the map keeps the later one, so the reference goes to
  // 2.
  EXPECT_EQ(dump(copy), R"({"x":{"$id":"1"},"y":[{"$id":"2"}],"r":{"$ref":"2"}})");
}

TEST(Reid, CopyFreshLeavesTheOriginalAlone) {
  const json::Value orig = parse(R"({"$id":"3","c":{"$ref":"3"}})");
  Alloc a(9);
  EXPECT_EQ(dump(copy_fresh(orig, a)), R"({"$id":"9","c":{"$ref":"9"}})");
  EXPECT_EQ(dump(orig), R"({"$id":"3","c":{"$ref":"3"}})");
}

TEST(GlobalIds, CursorStart) {
  struct Case {
    const char* system;
    const char* climate;
    int64_t start;
  } cases[] = {
      {R"({"LargestDistributedGlobalId":300})", R"({"devices":{"250":{"ID":250}}})", 301},
      {R"({})", R"({"devices":{"249":{"ID":249}},"loads":{"250":{"ID":250}}})", 251},
      {R"({"LargestDistributedGlobalId":null})", R"({"loads":{"9":{"ID":"900"},"8":{"$ref":"3"}}})", 1},
      {R"({"LargestDistributedGlobalId":100})", R"({"devices":{"500":{"ID":500}}})", 501},
  };
  // The start is one above the largest of LargestDistributedGlobalId and the climate's integer
  // IDs: 300 against 250 gives 301, and 100 against 500 gives 501. The text "900" and a bare
  // "$ref" count for nothing, so the third case starts at 1.
  for (const auto& c : cases)
    EXPECT_EQ(global_cursor_start(parse(c.climate), parse(c.system)), c.start) << c.system << " " << c.climate;
}

TEST(GlobalIds, PairsAdvanceByTwoAndPassOverHeldIds) {
  GlobalIds ids(301, IdSet{304});
  // Pairs are consecutive. After 301/302, the pair 303/304 is passed over because 304 is held, so
  // 305/306 follows.
  EXPECT_EQ(ids.take_pair(), (std::pair<int64_t, int64_t>{301, 302}));
  EXPECT_EQ(ids.take_pair(), (std::pair<int64_t, int64_t>{305, 306}));
  EXPECT_EQ(ids.next(), 307);
}

TEST(MaxId, IgnoresIdsThatAreNotDigitText) {
  // "1x9" and the number 40 are ignored, and leading zeros are read, so "007" gives 7.
  EXPECT_EQ(json::max_id(parse(R"({"$id":"3","a":{"$id":"12"},"b":{"$id":"1x9"},"c":{"$id":40}})")), 12);
  EXPECT_EQ(json::max_id(parse(R"({"$id":"007"})")), 7);
}

}  // namespace
}  // namespace klimora::native_build
