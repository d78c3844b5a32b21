/*
 * Checks room parsing, room resolution against a fixed Locations.json, zone spreading and type
 * tags, comparing results with expected values and refusals with the exact text that refusal
 * returns.
 */
#include "climate_bulk_add/rooms.h"

#include <gtest/gtest.h>

#include "climate_bulk_add/engine_fixtures.h"
#include "common/exit_request.h"
#include "controller/zone_count.h"

namespace klimora::climate_bulk_add {
namespace {

using testing::parse;
using testing::refusal;

TEST(BulkRoomCounts, ReadsNamesAndCounts) {
  RoomCounts a = room_counts("客厅:6,中庭:4");
  EXPECT_EQ(a.names, (std::vector<std::string>{"客厅", "中庭"}));
  EXPECT_EQ(a.counts, (std::vector<int64_t>{6, 4}));
  // Full-width separators and surrounding spaces give the same result as the ASCII form.
  RoomCounts b = room_counts(" 客厅：6 ，中庭：4 ");
  EXPECT_EQ(b.names, a.names);
  EXPECT_EQ(b.counts, a.counts);
  // Blank items are dropped, and no token carries a count, so counts is empty.
  RoomCounts c = room_counts("客厅, ,中庭,");
  EXPECT_EQ(c.names, (std::vector<std::string>{"客厅", "中庭"}));
  EXPECT_FALSE(c.counts);
  EXPECT_EQ(room_counts("a:b:0").names, (std::vector<std::string>{"a:b"}));  // split at the last colon
}

TEST(BulkRoomCounts, Refusals) {
  struct Case {
    const char* spec;
    std::string message;
  } cases[] = {
      {"客厅:six", "房间台数要写数字：'客厅:six' 应该是 名称:台数，例如 客厅:6"},
      {"客厅：-1", "房间台数要写数字：'客厅:-1' 应该是 名称:台数，例如 客厅:6"},
      {"客厅:99999999999999999999", controller::too_many_zones("99999999999999999999").text()},
      {"客厅:6,中庭", "--rooms 里要么每间都写台数，要么都不写：客厅:6,中庭:4"},
      {"客厅:4, :6", "房间名不能为空：':6' 应该是 名称:台数，例如 客厅:6"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal([&] { room_counts(c.spec); }), c.message) << c.spec;
}

const json::Value& locations() {
  // Includes a room without a name, one with a text id, one whose name is digits, and two rooms
  // sharing one name.
  static const json::Value doc = parse(R"({"Locations":[
    {"RegistryId":1001,"Name":"全屋"},
    {"RegistryId":52001,"Name":"客厅"},
    {"RegistryId":52002,"Name":"Master Bedroom"},
    {"RegistryId":52003,"Name":"Guest Bedroom"},
    {"RegistryId":52004},
    {"RegistryId":"52005","Name":"text id"},
    {"RegistryId":52006,"Name":"52162"},
    {"RegistryId":52007,"Name":"Bedroom"},
    {"RegistryId":52008,"Name":"书房"},
    {"RegistryId":52009,"Name":"书房"}]})");
  return doc;
}

TEST(BulkResolveRooms, IdsExactNamesAndUniqueParts) {
  struct Case {
    const char* spec;
    std::vector<ResolvedRoom> want;
  } cases[] = {
      {"52001, 客厅", {{52001, "客厅"}, {52001, "客厅"}}},
      {"master", {{52002, "Master Bedroom"}}},
      {"Bedroom", {{52007, "Bedroom"}}},  // exact beats the other names that contain it
      {"52004", {{52004, "52004"}}},      // a room without a name goes by its id
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_rooms(c.spec, locations()), c.want) << c.spec;
}

TEST(BulkResolveRooms, Refusals) {
  struct Case {
    const char* spec;
    const char* message;
  } cases[] = {
      {"52162", "room id 52162 is not in Locations.json of this processor"},
      {"052999", "room id 52999 is not in Locations.json of this processor"},
      {"52005", "room id 52005 is not in Locations.json of this processor"},
      {"bed", "room name 'bed' is ambiguous: Master Bedroom=52002, Guest Bedroom=52003, Bedroom=52007"},
      {"书房", "room name '书房' is ambiguous: 书房=52008, 书房=52009"},
      {"车库",
       "no room named '车库'.  available: 全屋=1001, 客厅=52001, Master Bedroom=52002, Guest Bedroom=52003, "
       "52004=52004, 52162=52006, Bedroom=52007, 书房=52008, 书房=52009"},
      {" , ,", "--rooms is empty"},
      {"--52001", "room id '--52001' has more than one minus sign"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal([&] { resolve_rooms(c.spec, locations()); }), c.message) << c.spec;
}

TEST(BulkDistribute, BlockAndCycle) {
  using V = std::vector<char>;
  EXPECT_EQ(distribute(4, V{'A', 'B'}, "block"), (V{'A', 'A', 'B', 'B'}));
  // 10 zones over 3 rooms: 10/3 is 3 and the remainder is 1, so the first room takes 4 and the
  // others 3.
  EXPECT_EQ(distribute(10, V{'A', 'B', 'C'}, "block"), (V{'A', 'A', 'A', 'A', 'B', 'B', 'B', 'C', 'C', 'C'}));
  EXPECT_EQ(distribute(10, V{'A', 'B', 'C'}, "cycle"), (V{'A', 'B', 'C', 'A', 'B', 'C', 'A', 'B', 'C', 'A'}));
  // Cycle mode accepts fewer zones than rooms.
  EXPECT_EQ(distribute(2, V{'A', 'B', 'C'}, "cycle"), (V{'A', 'B'}));
  EXPECT_EQ(distribute(3, V{'A'}, "block"), (V{'A', 'A', 'A'}));
  EXPECT_EQ(distribute(0, V{'A'}, "block"), V{});
  // Block mode refuses 3 rooms for 2 zones, and a repeated room still counts separately.
  EXPECT_EQ(refusal([] { distribute(2, V{'A', 'B', 'A'}, "block"); }),
            "3 rooms were given but only 2 zones -- nothing to do");
}

TEST(BulkRoomTypes, TakenFromTheFirstCompleteRoom) {
  // Room 5 is passed over because its loads carry no $type, and "$id" is not a room.
  EXPECT_EQ(room_types(parse(R"({"rooms":{"$id":"1","5":{"$type":"R1","loads":{}},"6":{"$type":"R2","loads":{"$type":"L2"}}}})")),
            (std::pair<std::string, std::string>{"R2", "L2"}));
  EXPECT_EQ(room_types(parse(R"({"rooms":{"$id":"1"}})")),
            (std::pair<std::string, std::string>{ROOM_TYPE, LOADDICT_TYPE}));
}

}  // namespace
}  // namespace klimora::climate_bulk_add
