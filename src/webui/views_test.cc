/*
 * Tests the room rows, whole-house ids, zone list and load linkage against one sample. The sample
 * has three thermostats whose loads sit in rooms 10, 11 and 10. Its five locations mix whole-house
 * spellings, an Unnamed room and one without a name.
 */
#include <gtest/gtest.h>

#include "json/json.h"
#include "webui/views.h"

namespace klimora::webui {
namespace {

// Builds a climate device with an empty name, one capability carrying the given ObjectId, and a
// $ref to its load.
json::Value device(int64_t id, int64_t object, const char* load_ref) {
  return json::parse(R"({"$id":"d)" + std::to_string(id) + R"(","ID":)" + std::to_string(id) +
                     R"(,"name":"","DeviceSpec":{"Capabilities":{"1":{"Capability":1,"ObjectId":)" +
                     std::to_string(object) + R"(}}},"load":{"$ref":")" + load_ref + R"("}})");
}

Docs sample() {
  Docs d;
  d.climate = json::parse(R"({"devices":{"$id":"1"},"loads":{"$id":"2"},"rooms":{"$id":"3","10":{"ID":10,"loads":{"101":{"$ref":"l1"}}}}})");
  auto& devs = d.climate["devices"];
  devs["100"] = device(100, 10101, "l1");
  devs["200"] = device(200, 10201, "l2");
  devs["400"] = device(400, 10401, "l4");
  d.climate["loads"]["101"] = json::parse(R"({"$id":"l1","ID":101,"parentDeviceID":100,"assignedRoomID":10,"name":"客厅"})");
  d.climate["loads"]["201"] = json::parse(R"({"$id":"l2","ID":201,"parentDeviceID":200,"assignedRoomID":11,"name":"主卧"})");
  d.climate["loads"]["401"] = json::parse(R"({"$id":"l4","ID":401,"parentDeviceID":400,"assignedRoomID":10,"name":"x"})");
  d.devices = json::parse(R"({"devices":{"100":{"baseModel":"BACnet-TSTAT"},"200":{"baseModel":"BACnet-TSTAT"},
      "400":{"baseModel":"BACnet-TSTAT"},"-8":{"baseModel":"gateway"}}})");
  d.locations = json::parse(R"({"Locations":[{"RegistryId":1001,"Name":"Whole House"},{"RegistryId":10,"Name":" 客厅 "},
      {"RegistryId":11,"Name":"Unnamed"},{"RegistryId":12},{"RegistryId":13,"Name":" whole HOUSE "}]})");
  return d;
}

TEST(Views, RoomRowsCountThermostatsAndMarkTheWholeHouse) {
  Docs d = sample();
  RoomPayload p = room_payload(d);
  // All three climate devices have a BACnet-TSTAT registry entry; the gateway entry has no climate
  // device.
  EXPECT_EQ(p.thermostats, 3);
  // Room 10 counts devices 100 and 400, whose first loads both name it; only room 10 has a climate
  // record.
  EXPECT_EQ(json::dump_spaced(p.rooms),
            R"([{"id": 1001, "name": "Whole House", "whole": true, "has_climate": false, "others": 0, "thermostats": 0}, )"
            R"({"id": 10, "name": "客厅", "whole": false, "has_climate": true, "others": 0, "thermostats": 2}, )"
            R"({"id": 11, "name": "未命名房间 11", "whole": false, "has_climate": false, "others": 0, "thermostats": 1}, )"
            R"({"id": 12, "name": "12", "whole": false, "has_climate": false, "others": 0, "thermostats": 0}, )"
            R"({"id": 13, "name": "whole HOUSE", "whole": true, "has_climate": false, "others": 0, "thermostats": 0}])");
  EXPECT_EQ(whole_ids(d), (std::set<int64_t>{1001, 13}));
}

TEST(Views, ZonesAreListedUpToTheThermostatCount) {
  Docs d = sample();
  // The third entry is null because zone 3 is either absent or has no room.
  EXPECT_EQ(json::dump_json(machine_zone_assign(d, 3)), "[10,11,null]");
  EXPECT_EQ(json::dump_json(machine_zone_assign(d, 0)), "[]");
  // With no devices there is no zone, so even count 3 gives [].
  d.climate["devices"] = json::parse(R"({"$id":"1"})");
  EXPECT_EQ(json::dump_json(machine_zone_assign(d, 3)), "[]");
  // An empty registry makes no device a thermostat.
  d.devices = json::parse(R"({"devices":{}})");
  EXPECT_EQ(room_payload(d).thermostats, 0);
}

TEST(Views, LoadsOutsideTheirRoomTableAreLoose) {
  LoadLinks l = load_links(sample().climate);
  // Load 101 is in room 10's loads table. Load 201 names room 11, which has no record, and load
  // 401 is missing from room 10's table.
  EXPECT_EQ(l.linked, 1);
  EXPECT_EQ(l.loose, 2);
}

}  // namespace
}  // namespace klimora::webui
