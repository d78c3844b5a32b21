/*
 * Compares selfcheck's findings with expected message texts for literal climate documents. It also
 * checks a document with hundreds of ids, where numeric ids and ids with leading zeros are kept
 * apart.
 */
#include "native_build/selfcheck.h"

#include <gtest/gtest.h>

#include "native_build/test_fixtures.h"

namespace klimora::native_build {
namespace {

using testing::parse;

// Duplicates are sorted as text ("100" before "99") and cut to eight, and each dangling ref is
// reported per occurrence. A non-digit $id is never counted, so a ref to it dangles. A load with
// ID 0 is keyed by its entry key, and a link counts even if its $ref dangles. Room 0 entries, $ref
// entries and $-keys are skipped.
TEST(Selfcheck, Findings) {
  struct Case {
    const char* climate;
    std::vector<std::string> findings;
  } cases[] = {
      {R"({"$id":"1","a":{"$id":"2","r":{"$ref":"1"}}})", {}},
      {R"({"a":{"$id":"12"},"b":[{"$id":"12"}]})", {"ClimateSystem 有重复 $id：['12']"}},
      {R"({"a":{"$id":"99"},"b":{"$id":"99"},"c":{"$id":"100"},"d":{"$id":"100"}})", {"ClimateSystem 有重复 $id：['100', '99']"}},
      {R"([{"$id":"1"},{"$id":"1"},{"$id":"2"},{"$id":"2"},{"$id":"3"},{"$id":"3"},{"$id":"4"},{"$id":"4"},)"
       R"({"$id":"5"},{"$id":"5"},{"$id":"6"},{"$id":"6"},{"$id":"7"},{"$id":"7"},{"$id":"8"},{"$id":"8"},{"$id":"9"},{"$id":"9"}])",
       {"ClimateSystem 有重复 $id：['1', '2', '3', '4', '5', '6', '7', '8']"}},
      {R"({"$id":"1","a":{"$ref":"77"},"b":[{"$ref":"77"}]})", {"悬空 $ref：77", "悬空 $ref：77"}},
      {R"({"$id":"x","a":{"$ref":"x"},"b":{"$ref":5},"c":{"$ref":null}})", {"悬空 $ref：x", "悬空 $ref：5", "悬空 $ref：None"}},
      {R"({"loads":{"7":{"$id":"3","ID":7,"assignedRoomID":5},"8":{"$id":"4","ID":0,"assignedRoomID":6},)"
       R"("9":{"$id":"5","assignedRoomID":0},"10":{"$ref":"3"}},"rooms":{"6":{"loads":{"8":{"$ref":"nope"}}}}})",
       {"悬空 $ref：nope", "负载 7 没挂在房间 5 里，App 会显示 0 Items in Room"}},
      {R"({"loadsWithoutRooms":{"$id":"1","$type":"D","1":1,"2":2,"3":3,"4":4,"5":5,"6":6,"7":7,"8":8}})",
       {"loadsWithoutRooms 里还留着 8 个负载：['1', '2', '3', '4', '5', '6']"}},
      {R"({"loadsWithoutRooms":{"$id":"1"}})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(selfcheck(parse(c.climate)), c.findings) << c.climate;
}

// Enough ids that the id table grows several times while counting.
TEST(Selfcheck, ManyIds) {
  std::string doc = R"({"items":[)";
  for (int i = 1; i <= 500; ++i) doc += R"({"$id":")" + std::to_string(i) + R"("},)";
  // "007" has a leading zero and is kept as text: it does not repeat 7, yet the $ref "007" still
  // finds it.
  doc += R"({"$id":"250"},{"$id":"007"},{"$id":"7"},{"$ref":"500"},{"$ref":"501"},{"$ref":"007"}]})";
  EXPECT_EQ(selfcheck(parse(doc)),
            (std::vector<std::string>{"ClimateSystem 有重复 $id：['250', '7']", "悬空 $ref：501"}));
}

}  // namespace
}  // namespace klimora::native_build
