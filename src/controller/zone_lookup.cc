/*
 * Reads zones and rooms out of the processor's JSON documents. Registry lookups tell whether a
 * device is a thermostat, and a device's first enabled capability object id gives its zone. The
 * locations list, joined with the climate document's rooms, gives the room table. Numbers may come
 * as integers, doubles or digit strings, and entries of the wrong type are skipped, except a
 * non-numeric room key in the climate document, which raises MalformedDocument.
 */
#include "controller/zone_lookup.h"

#include <cmath>
#include <unordered_set>

#include "common/text.h"
#include "controller/paths.h"
#include "json/graph.h"

namespace klimora::controller {

namespace {

// A number as a whole number: integers as they are, doubles truncated, texts
// of decimal digits read; nothing otherwise.
std::optional<int64_t> whole_number(const json::Value& v) {
  if (v.is_int()) return v.as_int();
  if (v.is_double()) {
    double d = v.as_double();
    // The bound stays below the int64 limit of about 9.22e18, so the cast cannot overflow; NaN and
    // infinities give nothing. For example, 10301.9 becomes 10301.
    if (std::isfinite(d) && std::fabs(d) < 9e18) return static_cast<int64_t>(d);
    return std::nullopt;
  }
  if (auto s = v.get_string()) return json::int_key(*s);
  return std::nullopt;
}

bool is_one(const json::Value& v) {
  // Only the number 1 counts as enabled; a string "1" or a boolean does not.
  return (v.is_int() && v.as_int() == 1) || (v.is_double() && v.as_double() == 1.0);
}

}  // namespace

bool is_thermostat(const json::Value& registry_entry) noexcept {
  if (!registry_entry.is_object()) return false;
  const json::Value* model = registry_entry.find("baseModel");
  // A missing or non-string baseModel compares unequal, giving false.
  return model && model->get_string() == std::optional<std::string_view>(THERMOSTAT_MODEL);
}

const json::Value* registry_entry_of(const json::Value& devices, const json::Value& device_id) {
  const json::Value* registry = devices.is_object() ? devices.find("devices") : nullptr;
  if (!registry || !registry->is_object()) return nullptr;
  std::string key;
  // Registry keys are texts, so an integer id of 37 looks up "37". Ids of any other type find
  // nothing.
  if (device_id.is_int())
    key = std::to_string(device_id.as_int());
  else if (device_id.is_string())
    key = std::string(device_id.as_string());
  else
    return nullptr;
  const json::Value* entry = registry->find(key);
  return entry && entry->is_object() ? entry : nullptr;
}

bool is_thermostat_device(const json::Value& devices, const json::Value& device_id) {
  const json::Value* entry = registry_entry_of(devices, device_id);
  return entry && is_thermostat(*entry);
}

std::optional<int64_t> zone_of_object(int64_t object) noexcept {
  if (object <= ZONE_OBJECT_ORIGIN) return std::nullopt;
  // Integer division maps each block of ZONE_OBJECT_STRIDE objects to one zone. With an origin of
  // 10000 and a stride of 100, object 10301 gives (10301 − 10000 − 1) / 100 = 3. A result of 0 is
  // not a zone.
  const int64_t zone = (object - ZONE_OBJECT_ORIGIN - 1) / ZONE_OBJECT_STRIDE;
  if (zone <= 0) return std::nullopt;
  return zone;
}

std::optional<int64_t> zone_of(const json::Value& device) {
  const json::Value* spec = device.find("DeviceSpec");
  const json::Value* caps = spec ? spec->find("Capabilities") : nullptr;
  if (!caps || !caps->is_object()) return std::nullopt;
  // The first capability that passes the checks decides the result. Later capabilities are not
  // examined, even when that first one yields no zone.
  for (const auto& m : caps->as_object()) {
    const json::Value& cap = m.value;
    if (!cap.is_object()) continue;
    const json::Value* c = cap.find("Capability");
    const json::Value* obj = cap.find("ObjectId");
    if (!c || !is_one(*c) || !obj || obj->is_null()) continue;
    auto n = whole_number(*obj);
    if (!n || *n <= ZONE_OBJECT_ORIGIN) continue;
    return zone_of_object(*n);
  }
  return std::nullopt;
}

std::vector<LocationRoom> location_rooms_of(const json::Value& locations) {
  std::vector<LocationRoom> out;
  const json::Value* list = locations.find("Locations");
  if (!list || !list->is_array()) return out;
  for (const json::Value& loc : list->as_array()) {
    if (!loc.is_object()) continue;
    const json::Value* rid = loc.find("RegistryId");
    // Locations without an integer RegistryId are left out of the result.
    if (!rid || !rid->is_int()) continue;
    const json::Value* name = loc.find("Name");
    // The name and the entry pointer point into `locations`, so that document must outlive the
    // returned rooms.
    out.push_back({rid->as_int(), name && name->is_string() ? name->as_string() : std::string_view(), &loc});
  }
  return out;
}

std::vector<RoomRow> room_table(const json::Value& climate, const json::Value& locations) {
  std::unordered_set<int64_t> climate_rooms;
  if (const json::Value* rooms = climate.find("rooms"); rooms && rooms->is_object()) {
    for (const auto& m : rooms->as_object()) {
      // Keys starting with '$' are bookkeeping entries such as "$id", not rooms.
      if (!m.key().empty() && m.key()[0] == '$') continue;
      auto id = json::int_key(m.key());
      if (!id) throw MalformedDocument("ClimateSystem.cfg: room key '" + std::string(m.key()) + "' is not a room id");
      climate_rooms.insert(*id);
    }
  }
  std::vector<RoomRow> rows;
  for (const LocationRoom& room : location_rooms_of(locations)) {
    RoomRow row;
    row.room_id = room.id;
    // A room with no name is shown by its id.
    row.name = room.name.empty() ? std::to_string(room.id) : std::string(room.name);
    row.has_climate_record = climate_rooms.count(row.room_id) > 0;
    const json::Value* contained = room.entry->find("ContainedRegistryIds");
    // The number of contained registry ids, or 0 when the list is missing or not an array.
    row.contained_count = contained && contained->is_array() ? static_cast<int64_t>(contained->as_array().size()) : 0;
    rows.push_back(std::move(row));
  }
  return rows;
}

bool is_whole_house(int64_t room_id, std::string_view name) {
  if (room_id == WHOLE_HOUSE_ID) return true;
  // Names a processor's room may carry, matched in every language.
  static const char* const kWholeNames[] = {"全宅", "全屋", "全部", "所有房间", "whole home", "whole house"};  // catalogue-exempt: room names
  // Names are trimmed and ASCII-lowercased before comparison, so "Whole House " matches while the
  // Chinese names must match byte for byte.
  std::string n = common::lower_ascii(common::trim(name));
  for (const char* w : kWholeNames)
    if (n == w) return true;
  return false;
}

}  // namespace klimora::controller
