/*
 * Tests room allocation, naming, location moves and room linking. A case table drives
 * expand_assign: each row expects either a room list or an exact PlanError text. Literal names
 * check make_name, name_index, room_names and next_room_name. A small Locations document checks
 * move_location, and three climate documents check ensure_rooms.
 */
#include "native_build/room_naming.h"

#include <gtest/gtest.h>

#include "native_build/plan_error.h"
#include "native_build/test_fixtures.h"

namespace klimora::native_build {
namespace {

using testing::dump;
using testing::parse;

// Counts repeat each id in place. An item with null or absent count adds nothing, an [id, name]
// pair adds one, and id "7" is read as 7. An empty assign falls back to the spec. Two counts of
// 9e18 overflow, and the message shows the sum held at the int64 maximum.
TEST(ExpandAssign, Cases) {
  struct Case {
    int64_t zones;
    const char* spec;
    const char* assign;  // nullptr: not given
    std::vector<int64_t> rooms;
    // Expected PlanError text; nullptr when the call must return `rooms`.
    const char* error;
  } cases[] = {
      {4, R"([{"id":5,"count":3},{"id":9,"count":1}])", nullptr, {5, 5, 5, 9}, nullptr},
      {4, R"([{"id":5,"count":3},{"id":9,"count":0}])", nullptr, {}, "房间台数加起来是 3，但这次要 4 台"},
      {3, R"([{"id":5,"count":null},{"id":9},[8,"书房"],{"id":"7","count":2}])", nullptr, {8, 7, 7}, nullptr},
      {2, R"([{"id":5,"count":2}])", R"([])", {5, 5}, nullptr},
      {4, R"([])", R"([5,null,8,8])", {}, "还有 1 台没有指定房间"},
      {4, R"([])", R"([5,8])", {}, "逐台指定了 2 个房间，但这次要加 4 台"},
      {2, R"([])", R"([5,"8"])", {5, 8}, nullptr},
      {1, R"([{"id":5,"count":9000000000000000000},{"id":5,"count":9000000000000000000}])", nullptr, {},
       "房间台数加起来是 9223372036854775807，但这次要 1 台"},
  };
  for (const auto& c : cases) {
    // Kept here so its address can be passed; a row without assign passes nullptr, which differs
    // from an empty array.
    json::Value assign = c.assign ? parse(c.assign) : json::Value();
    try {
      auto rooms = expand_assign(c.zones, parse(c.spec), c.assign ? &assign : nullptr);
      // A row expecting an error fails here if the call returns; an unexpected PlanError fails the
      // ASSERT below with its text.
      EXPECT_EQ(c.error, nullptr) << c.spec;
      EXPECT_EQ(rooms, c.rooms) << c.spec;
    } catch (const PlanError& e) {
      ASSERT_NE(c.error, nullptr) << c.spec << ": " << e.what();
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

// Only a total of 1 gives the bare name; total 0 still adds "-1". In the rows below, a suffix must
// be one dash then digits: "-03" counts as 3, "-0" counts as 0.
TEST(Names, MakeNameAndNameIndex) {
  EXPECT_EQ(make_name("书房", 1, 1), "书房");
  EXPECT_EQ(make_name("书房", 3, 3), "书房-3");
  EXPECT_EQ(make_name("书房", 1, 0), "书房-1");
  struct Case {
    const char* name;
    const char* room;
    int64_t idx;
  } cases[] = {
      {"地下室-3", "地下室", 3}, {"地下室", "地下室", 1}, {"地下室B", "地下室", 0}, {"客厅-3", "地下室", 0},
      {"地下室-03", "地下室", 3}, {"地下室-0", "地下室", 0}, {"地下室-", "地下室", 0}, {"地下室-2a", "地下室", 0},
      {"", "地下室", 0},        {"x", "", 0},            {"地下室--2", "地下室", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(name_index(c.name, c.room), c.idx) << c.name;
}

// A room's name on the processor becomes the name of every thermostat put
// there: what an operator could not type (tabs, line breaks, NBSP) does not
// reach the processor's thermostats through it.
TEST(Names, RoomNamesFromTheProcessorAreMadeFitAsTypedNames) {
  // A leading tab is dropped, CR LF becomes one space and NBSP an ordinary space; a name of only
  // CR LF ends up empty.
  auto names = room_names(parse(
      R"({"Locations":[{"RegistryId":1,"Name":"\t=1+1"},{"RegistryId":2,"Name":"a,b\"c\"\r\nd"},)"
      R"({"RegistryId":3,"Name":"客厅\u00a0一楼"},{"RegistryId":4,"Name":"\r\n"},{"RegistryId":5,"Name":"书房"}]})"));
  EXPECT_EQ(names[1], "=1+1");
  EXPECT_EQ(names[2], "a,b\"c\" d");
  EXPECT_EQ(names[3], "客厅 一楼");
  EXPECT_EQ(names[4], "4");  // nothing left: the id, as for an empty name
  EXPECT_EQ(names[5], "书房");
  EXPECT_EQ(make_name(names[2], 2, 3), "a,b\"c\" d-2");
}

TEST(Names, NextRoomNameSkipsTakenNames) {
  NameCounter seen;
  TakenNames taken{"浴室-1", "浴室-2"};
  // No count yet and -1, -2 taken: the third name is given and recorded in both seen and taken.
  EXPECT_EQ(next_room_name("浴室", 3, seen, taken), "浴室-3");
  EXPECT_EQ(seen["浴室"], 3);
  EXPECT_TRUE(taken.count("浴室-3"));

  NameCounter seen1;
  TakenNames taken1{"浴室"};
  // The bare name is taken in a one-zone room: the result is the -64 name, and seen gets no entry.
  EXPECT_EQ(next_room_name("浴室", 1, seen1, taken1), "浴室-64");
  EXPECT_EQ(seen1.count("浴室") ? seen1["浴室"] : 0, 0);

  NameCounter seen2{{"地下室", 1}};
  TakenNames taken2{"地下室-2", "地下室-3"};
  // Total 0 gives the free bare name; total 4 passes over the taken -2 and -3.
  EXPECT_EQ(next_room_name("地下室", 0, seen2, taken2), "地下室");
  EXPECT_EQ(next_room_name("地下室", 4, seen2, taken2), "地下室-4");
}

TEST(MoveLocation, RemovesEveryOccurrenceAndAppendsOnce) {
  json::Value locs = parse(R"({"Locations":[1,{"RegistryId":1,"ContainedRegistryIds":[7,3,7]},)"
                           R"({"RegistryId":2,"ContainedRegistryIds":[4]},{"RegistryId":2},)"
                           R"({"RegistryId":3,"ContainedRegistryIds":[7]}]})");
  // Both 7s leave room 1. The leading 1 and room 2's second location, which has no list, stay
  // unchanged. Room 3 keeps its 7 because only the old room is cleared.
  move_location(locs, 7, 1, 2);
  EXPECT_EQ(dump(locs), R"({"Locations":[1,{"RegistryId":1,"ContainedRegistryIds":[3]},)"
                        R"({"RegistryId":2,"ContainedRegistryIds":[4,7]},{"RegistryId":2},)"
                        R"({"RegistryId":3,"ContainedRegistryIds":[7]}]})");
  move_location(locs, 7, 3, 2);  // already listed in 2: not appended again
  EXPECT_EQ(testing::contained(locs, 2), "[4,7]");
  EXPECT_EQ(testing::contained(locs, 3), "[]");
}

TEST(EnsureRooms, CreatesAMissingRoomLinksAndClearsLoadsWithoutRooms) {
  // Entry "9" refers to load 7's object; load 8 has room 0, so it stays unplaced.
  json::Value climate = parse(R"({"$id":"1","loads":{"$id":"2","7":{"$id":"3","ID":7,"assignedRoomID":4},)"
                              R"("8":{"$id":"4","ID":8,"assignedRoomID":0},"9":{"$ref":"3"}},)"
                              R"("loadsWithoutRooms":{"$id":"5","7":{"$ref":"3"},"8":{"$ref":"4"}}})");
  json::Value tpl_room = parse(R"({"$id":"50","$type":"R","ID":77,"loads":{"$id":"51","x":{"$ref":"9"}},"scenes":[1]})");
  Alloc alloc(10);
  // The new room 4 takes $type from the template, ids 10 and 12 from alloc, and the fixed
  // dictionary tag, since the template's has none. It copies none of the template's links or
  // scenes. Entry 9 is not counted again.
  RoomsInfo info = ensure_rooms(climate, &tpl_room, alloc);
  EXPECT_EQ(info.linked, 1);
  EXPECT_EQ(info.rooms_created, 1);
  EXPECT_EQ(info.dropped, 0);
  EXPECT_EQ(dump(*climate.find("rooms")),
            R"({"4":{"$id":"10","$type":"R","ID":4,"loads":{"$id":"12","$type":)"
            R"("System.Collections.Generic.Dictionary`2[[System.Int32, mscorlib],[Crestron.Seawolf.SerializableClimateLoad, Crestron.Seawolf]], mscorlib",)"
            R"("7":{"$ref":"3"}},"scenes":[]}})");
  // Only load 7 leaves; the dictionary's $id and load 8 stay.
  EXPECT_EQ(dump(*climate.find("loadsWithoutRooms")), R"({"$id":"5","8":{"$ref":"4"}})");
}

TEST(EnsureRooms, DropsALinkFromTheWrongRoomAndLinksTheRightOne) {
  json::Value climate = parse(R"({"loads":{"7":{"$id":"3","ID":7,"assignedRoomID":4},"6":{"$id":"9","ID":6,"assignedRoomID":3}},)"
                              R"("rooms":{"3":{"ID":3,"loads":{"$id":"20","7":{"$ref":"3"},"6":{"$ref":"9"},"99":{"$ref":"1"}}},)"
                              R"("4":{"ID":4}}})");
  Alloc alloc(50);
  RoomsInfo info = ensure_rooms(climate, nullptr, alloc);
  EXPECT_EQ(info.linked, 2);
  EXPECT_EQ(info.rooms_created, 0);
  // Only 7's link leaves room 3; 6 and the unknown 99 stay, and room 4 gains a bare loads
  // dictionary.
  EXPECT_EQ(info.dropped, 1);
  EXPECT_EQ(dump(*climate.find("rooms")),
            R"({"3":{"ID":3,"loads":{"$id":"20","6":{"$ref":"9"},"99":{"$ref":"1"}}},"4":{"ID":4,"loads":{"7":{"$ref":"3"}}}})");
}

TEST(EnsureRooms, WithoutARoomTemplateALoadStaysUnlinked) {
  json::Value climate = parse(R"({"loads":{"7":{"$id":"3","ID":7,"assignedRoomID":4}}})");
  Alloc alloc(1);
  // No template: room 4 is not made, yet an empty rooms object is added.
  RoomsInfo info = ensure_rooms(climate, nullptr, alloc);
  EXPECT_EQ(info.linked, 0);
  EXPECT_EQ(dump(climate), R"({"loads":{"7":{"$id":"3","ID":7,"assignedRoomID":4}},"rooms":{}})");
}

}  // namespace
}  // namespace klimora::native_build
