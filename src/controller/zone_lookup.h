// Which registry entries are BACnet thermostats, which zone a climate device
// on the processor already is, and which rooms the processor has. They read
// documents and change nothing; none needs a link, so the console, the
// planner and the wizards share them.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace klimora::controller {

// A document that breaks the platform's own structure where a lookup relies
// on it (a climate room key that is not an id).
class MalformedDocument : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether a Devices.cfg registry entry is a BACnet thermostat: an object
// whose baseModel is the thermostat model.
bool is_thermostat(const json::Value& registry_entry) noexcept;

// The Devices.cfg registry entry of a climate device: the member of its
// "devices" named by the device's ID (a whole number in decimal, or a text as
// it is); none when there is no such object.
const json::Value* registry_entry_of(const json::Value& devices, const json::Value& device_id);
// Whether the climate device with this ID is a thermostat: its registry
// entry is. Every front end tells a climate device's kind by this.
bool is_thermostat_device(const json::Value& devices, const json::Value& device_id);

// Zone n owns ZONE_OBJECTS BACnet objects from zone_first_object(n) on:
// 10000 + 100·n + 1 to + 7. Every numbering of zone objects uses these.
inline constexpr int64_t ZONE_OBJECT_ORIGIN = 10000;
inline constexpr int64_t ZONE_OBJECT_STRIDE = 100;
inline constexpr int ZONE_OBJECTS = 7;
constexpr int64_t zone_first_object(int64_t zone) noexcept {
  return ZONE_OBJECT_ORIGIN + ZONE_OBJECT_STRIDE * zone + 1;
}
// The zone whose objects `object` falls among: none for numbers at or below
// the origin, and zone 0 is no zone.
std::optional<int64_t> zone_of_object(int64_t object) noexcept;

// A device is zone n when its current-temperature capability (1) is bound to
// the first object of zone n (zone_of_object).
std::optional<int64_t> zone_of(const json::Value& device);

// A room as Locations.json lists it: an object of the Locations array with
// an integer RegistryId. `name` is its Name when that is text, else empty;
// `entry` the object itself. Every reader of the rooms starts here and
// decides only how it shows a name.
struct LocationRoom {
  int64_t id = 0;
  std::string_view name;
  const json::Value* entry = nullptr;
};
// In the order of the Locations array; valid while `locations` is unchanged.
std::vector<LocationRoom> location_rooms_of(const json::Value& locations);

struct RoomRow {
  int64_t room_id = 0;
  std::string name;          // the location's Name, or the id in decimal
  bool has_climate_record = false;
  int64_t contained_count = 0;
};

// The whole-house location (WHOLE_HOUSE_ID, or a room named for the whole
// house): a summary row that takes no thermostats of its own.
bool is_whole_house(int64_t room_id, std::string_view name);

// One row per location with an integer RegistryId, in the order of the
// Locations array. Throws MalformedDocument for a climate `rooms` key that is
// neither metadata nor a decimal id.
std::vector<RoomRow> room_table(const json::Value& climate, const json::Value& locations);

}  // namespace klimora::controller
