#include "deliver/room_choice.h"

#include <gtest/gtest.h>

#include "common/exit_request.h"

namespace klimora::deliver {
namespace {

using climate_bulk_add::ResolvedRoom;
using climate_bulk_add::RoomCounts;

// Four rooms, one of which has the id 3, so "3" is an id and not a position.
const std::vector<controller::RoomRow> ROWS = {
    {52161, "客厅", true, 0}, {52163, "主卧", false, 0}, {3, "书房", false, 0}, {52162, "厨房", false, 0}};

TEST(RewritePositions, PositionsBecomeRoomIdsAndEverythingElsePasses) {
  const struct {
    const char* typed;
    const char* spec;
  } cases[] = {
      {"2", "52163"},
      {"3", "3"},                                // a room id wins over the third row
      {"52162:10,2:6", "52162:10,52163:6"},      // an id with a count, a position with one
      {"4：2， 1 ,,", "52162:2,52161"},          // full-width punctuation, blanks, empty tokens
      {" 1:x ", "52161:x"},                      // the count is the engine's to refuse
      {"5,0,-1,--2,001", "5,0,-1,--2,52161"},    // outside 1..rows, signs: unchanged
      {"客厅:3,书房", "客厅:3,书房"},           // names pass
      {"99999999999999999999", "99999999999999999999"},
      {"", ""},
      {" ， ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_positions(c.typed, ROWS), c.spec) << c.typed;
}

std::vector<ResolvedRoom> rooms(size_t n) {
  std::vector<ResolvedRoom> out;
  for (size_t i = 0; i < n; ++i) out.push_back({static_cast<int64_t>(100 + i), "R" + std::to_string(i)});
  return out;
}

std::vector<int64_t> zones_of(const RoomPlan& p) {
  std::vector<int64_t> out;
  for (const auto& t : p.totals) out.push_back(t.zones);
  return out;
}

TEST(RoomTotals, CountsMustAddUpToTheZones) {
  RoomCounts split{{"a", "b"}, std::vector<int64_t>{6, 4}};
  try {
    room_totals(split, rooms(2), 16, "block");
    FAIL() << "accepted";
  } catch (const common::ExitRequest& e) {
    EXPECT_EQ(*e.message(), "每间台数加起来是 10，但这次要加 16 台");
  }
  split.counts = std::vector<int64_t>{INT64_MAX, 17};  // no wrap-around to 16
  EXPECT_THROW(room_totals(split, rooms(2), 16, "block"), common::ExitRequest);
  split.counts = std::vector<int64_t>{10, 6};
  EXPECT_EQ(zones_of(room_totals(split, rooms(2), 16, "cycle")), (std::vector<int64_t>{10, 6}));
}

TEST(RoomTotals, WithoutCountsTheModeSpreadsTheZones) {
  RoomCounts three{{"a", "b", "c"}, std::nullopt};
  EXPECT_EQ(zones_of(room_totals(three, rooms(3), 16, "block")), (std::vector<int64_t>{6, 5, 5}));
  EXPECT_EQ(room_totals(three, rooms(3), 16, "block").resolved, 3u);

  RoomCounts many{std::vector<std::string>(17, "x"), std::nullopt};
  EXPECT_THROW(room_totals(many, rooms(17), 16, "block"), common::ExitRequest);
  const RoomPlan cycled = room_totals(many, rooms(17), 16, "cycle");
  EXPECT_EQ(cycled.totals.size(), 16u);  // the seventeenth room receives nothing and is not listed
  EXPECT_EQ(cycled.resolved, 17u);
}

TEST(RoomTotals, ARoomNamedTwiceIsListedOnceWithItsSum) {
  RoomCounts split{{"a", "b", "a"}, std::vector<int64_t>{4, 8, 4}};
  std::vector<ResolvedRoom> r = rooms(2);
  r.push_back(r[0]);
  const RoomPlan p = room_totals(split, r, 16, "block");
  ASSERT_EQ(p.totals.size(), 2u);
  EXPECT_EQ(p.totals[0].room_id, 100);
  EXPECT_EQ(p.totals[0].zones, 8);
}

}  // namespace
}  // namespace klimora::deliver
