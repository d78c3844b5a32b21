/*
 * Tests the zone lookups against small hand-written documents: which registry entries and climate
 * device IDs count as thermostats, how a device's capability binding maps to a zone, the zone
 * numbering and its inverse, and how the room table is built from Locations.json and the climate
 * rooms. Each table-driven loop streams its input after the assertion, so a failing case names
 * itself.
 */
#include <gtest/gtest.h>

#include "controller/zone_lookup.h"
#include "json/json.h"

namespace klimora::controller {
namespace {

// The Capabilities object already carries $id and $type, so every case also checks that those
// metadata members are passed over.
json::Value device_with(const std::string& caps) {
  return json::parse(R"({"$id":"3","ID":500,"DeviceSpec":{"ObjectId":6688,"Capabilities":{"$id":"4","$type":"T",)" +
                     caps + "}}}");
}

// The match is exact and case-sensitive, and the entry must be an object: a longer name, lower
// case, a null model, another key, an array or a bare string all fail.
TEST(IsThermostat, OnlyAnEntryWhoseModelIsTheThermostatModel) {
  const struct {
    const char* entry;
    bool thermostat;
  } cases[] = {
      {R"({"baseModel":"BACnet-TSTAT","ID":52220})", true},
      {R"({"baseModel":"BACnet-TSTAT2"})", false},
      {R"({"baseModel":"bacnet-tstat"})", false},
      {R"({"baseModel":null})", false},
      {R"({"model":"BACnet-TSTAT"})", false},
      {R"(["BACnet-TSTAT"])", false},
      {R"("BACnet-TSTAT")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_thermostat(json::parse(c.entry)), c.thermostat) << c.entry;
}

// A climate device is a thermostat when the registry entry its ID names is.
TEST(IsThermostatDevice, JoinsTheClimateDeviceToItsRegistryEntry) {
  // Key "x9" shows that a text ID is looked up as it is. Member "10" is an array, so it never
  // counts.
  const json::Value devices = json::parse(
      R"({"devices":{"7":{"baseModel":"BACnet-TSTAT"},"8":{"baseModel":"Light"},"x9":{"baseModel":"BACnet-TSTAT"},)"
      R"("10":["BACnet-TSTAT"]}})");
  const struct {
    const char* id;
    bool thermostat;
  } cases[] = {
      {"7", true},    {R"("7")", true}, {R"("x9")", true}, {"8", false},    {"10", false},
      {"11", false},  {"7.0", false},   {"null", false},   {"[7]", false},
  };
  // Integer 7 and text "7" reach the same member. 7.0, null and [7] are not IDs, and 11 has no
  // member.
  for (const auto& c : cases) EXPECT_EQ(is_thermostat_device(devices, json::parse(c.id)), c.thermostat) << c.id;
  // A registry without a "devices" object, or one that is not an object at all, gives false rather
  // than an error.
  for (const char* doc : {R"({})", R"({"devices":null})", R"({"devices":[{"baseModel":"BACnet-TSTAT"}]})", R"([])"})
    EXPECT_FALSE(is_thermostat_device(json::parse(doc), json::Value(int64_t{7}))) << doc;
}

// 10101 is 10000 + 100·1 + 1, zone 1's first object, and 10107 is its seventh. A first member at
// 9000, or a $ref member, does not end the search: a later member with capability 1 decides.
TEST(ZoneOf, ReadsTheObjectBoundToCapabilityOne) {
  struct Case {
    std::string caps;
    std::optional<int64_t> zone;
  } cases[] = {
      {R"("1":{"Capability":1,"ObjectId":10101})", 1},
      {R"("1":{"Capability":1,"ObjectId":11601})", 16},
      {R"("1":{"Capability":1,"ObjectId":10107})", 1},
      {R"("1":{"Capability":1,"ObjectId":10050})", std::nullopt},
      {R"("1":{"Capability":1,"ObjectId":0})", std::nullopt},
      {R"("1":{"Capability":1,"ObjectId":null})", std::nullopt},
      {R"("1":{"Capability":1})", std::nullopt},
      {R"("1":{"Capability":2,"ObjectId":10101})", std::nullopt},
      {R"("1":{"Capability":1,"ObjectId":9000},"2":{"Capability":1,"ObjectId":10301})", 3},
      {R"("1":{"$ref":"9"},"2":{"Capability":1,"ObjectId":10201})", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(zone_of(device_with(c.caps)), c.zone) << c.caps;
  EXPECT_EQ(zone_of(json::parse(R"({"ID":1})")), std::nullopt);
  EXPECT_EQ(zone_of(json::parse(R"({"DeviceSpec":null})")), std::nullopt);
  EXPECT_EQ(zone_of(json::parse(R"({"DeviceSpec":{"Capabilities":null}})")), std::nullopt);
}

// The numbering and its inverse agree on every object of a zone, and the
// numbers below zone 1 belong to no zone.
TEST(ZoneObjects, NumberingAndItsInverseAgree) {
  EXPECT_EQ(zone_first_object(1), 10101);
  EXPECT_EQ(zone_first_object(16), 11601);
  // Zone 100 starts at 20001, so the stride is checked across digit boundaries.
  for (int64_t zone : {int64_t{1}, int64_t{2}, int64_t{99}, int64_t{100}, int64_t{12345}})
    for (int off = 0; off < ZONE_OBJECTS; ++off)
      EXPECT_EQ(zone_of_object(zone_first_object(zone) + off), zone) << zone << "+" << off;
  // 10001 would be zone 0's first object, and 10100 lies just before zone 1's, so neither has a
  // zone.
  for (int64_t object : {int64_t{-5}, int64_t{0}, int64_t{10000}, int64_t{10001}, int64_t{10100}})
    EXPECT_EQ(zone_of_object(object), std::nullopt) << object;
}

TEST(RoomTable, ListsLocationsInOrder) {
  auto climate = json::parse(R"({"rooms":{"$id":"1","$type":"T","1005":{"ID":1005},"1007":{"$ref":"3"}}})");
  // The text RegistryId "1006" and the bare 5 are skipped. 1007 has no Name and 1008 an empty one,
  // so both show their id. "1007" counts as a climate record though its value is only a $ref.
  auto locations = json::parse(R"({"Locations":[
      {"RegistryId":1001,"Name":"全屋","ContainedRegistryIds":[1,2,3]},
      {"RegistryId":1005,"Name":"客厅","ContainedRegistryIds":[]},
      {"RegistryId":"1006","Name":"书房"},
      {"RegistryId":1007},
      5,
      {"RegistryId":1008,"Name":"","ContainedRegistryIds":[9]}]})");
  auto rows = room_table(climate, locations);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].room_id, 1001);
  EXPECT_EQ(rows[0].name, "全屋");
  EXPECT_FALSE(rows[0].has_climate_record);
  EXPECT_EQ(rows[0].contained_count, 3);
  EXPECT_TRUE(rows[1].has_climate_record);
  EXPECT_EQ(rows[2].name, "1007");
  EXPECT_TRUE(rows[2].has_climate_record);
  EXPECT_EQ(rows[2].contained_count, 0);
  EXPECT_EQ(rows[3].name, "1008");
  EXPECT_FALSE(rows[3].has_climate_record);
  EXPECT_TRUE(room_table(json::parse("{}"), json::parse("{}")).empty());
}

TEST(RoomTable, AMalformedRoomKeyIsAnError) {
  // A key that is neither metadata nor decimal throws even with no locations to match.
  auto climate = json::parse(R"({"rooms":{"$id":"1","abc":{}}})");
  EXPECT_THROW(room_table(climate, json::parse(R"({"Locations":[]})")), MalformedDocument);
}

}  // namespace
}  // namespace klimora::controller
