// The delivery wizard's room step as pure functions: the typed specification
// with row positions turned into room ids, and how many zones each chosen
// room receives. Refusals are ExitRequests; nothing here does any I/O.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "climate_bulk_add/rooms.h"
#include "controller/zone_lookup.h"
#include "json/value.h"

namespace klimora::deliver {

// Tokens split at "," or "，", trimmed, empty ones dropped, joined with ",".
// A token whose head (before ":" or "：") is a number that is no room's id
// and lies between 1 and the number of rows becomes that row's room id (with
// ":" and its count when it had one); a room id always wins over a position,
// and names pass unchanged.
std::string rewrite_positions(std::string_view spec, const std::vector<controller::RoomRow>& rows);

// The typed room list split into rooms and counts and its rooms resolved
// (room_counts, resolve_rooms) give (room id, room name, zones) per chosen room in the order first chosen,
// rooms without zones left out. Counts in the room list must add up to
// `zones`; without counts the zones are spread in `mode` ("block" or "cycle").
struct RoomTotal {
  int64_t room_id = 0;
  std::string name;
  int64_t zones = 0;
};
struct RoomPlan {
  std::vector<RoomTotal> totals;
  size_t resolved = 0;  // how many rooms the room list named
};
RoomPlan room_totals(const climate_bulk_add::RoomCounts& split, const std::vector<climate_bulk_add::ResolvedRoom>& rooms,
                     int64_t zones, std::string_view mode);

}  // namespace klimora::deliver
