// Read-only views of a processor's documents for the page: its rooms with
// their thermostat counts, the whole-house row, and the room each numbered
// zone is in now. They change nothing and raise nothing for missing members.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "controller/paths.h"
#include "controller/zone_lookup.h"
#include "json/value.h"
#include "webui/documents.h"

namespace klimora::webui {

using controller::WHOLE_HOUSE_ID;

// Device id -> room id (or none) for every climate device whose registry
// entry has the model "BACnet-TSTAT".
std::map<int64_t, std::optional<int64_t>> thermostat_room_map(const Docs& docs);

// A file name for a download: "<prefix>-<processor>-<time><extension>",
// without the characters Windows refuses in names and with "_" for spaces.
std::string download_name(std::string_view prefix, std::string_view processor, std::string_view time,
                          std::string_view extension);

// The trimmed name; "未命名房间 <id>" for "", "?" and "Unnamed".
std::string clean_name(std::string_view name, int64_t room_id);
using controller::is_whole_house;
std::set<int64_t> whole_ids(const Docs& docs);

struct ZoneEntry {
  int64_t zone = 0;
  std::optional<int64_t> room_id;
  std::string name;
};
std::map<int64_t, ZoneEntry> zone_table(const json::Value& climate);

// The room of zones 1..count (null where a zone is missing); the empty list
// when the processor has no numbered zone at all.
json::Value machine_zone_assign(const Docs& docs, int64_t count);

// The rooms Locations.json lists now: every location with a whole-number
// RegistryId and its trimmed Name ("" when it has none), in document order.
std::vector<std::pair<int64_t, std::string>> live_rooms(const json::Value& locations);

struct RoomPayload {
  json::Value rooms;  // the room rows, as the page reads them
  int64_t thermostats = 0;
};
RoomPayload room_payload(const Docs& docs);

}  // namespace klimora::webui

namespace klimora::webui {

// Loads placed in a room (a whole-number assignedRoomID above 0), split by
// whether the room's climate record lists them in its `loads` table. The app
// lists a room's devices from that table alone.
struct LoadLinks {
  int64_t linked = 0;
  int64_t loose = 0;
};
LoadLinks load_links(const json::Value& climate);

}  // namespace klimora::webui
