// Where the new thermostats go: the operator's room specification ("客厅:6,
// 中庭:4", ids or names, counts optional) resolved against the processor's
// Locations.json, and the zones spread over the rooms room by room (block)
// or zone by zone in turn (cycle). Also the type tags of a new climate room.
//
// Every refusal is an ExitRequest raised before anything is written. Kept
// apart from the native planner's room naming: operators give this engine
// names with counts, the planner only room ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.h"

namespace klimora::climate_bulk_add {

inline constexpr const char* ROOM_TYPE = "Crestron.Seawolf.SerializableClimateRoom, Crestron.Seawolf";
inline constexpr const char* LOADDICT_TYPE =
    "System.Collections.Generic.Dictionary`2[[System.Int32, mscorlib],"
    "[Crestron.Seawolf.SerializableClimateLoad, Crestron.Seawolf]], mscorlib";

struct RoomCounts {
  std::vector<std::string> names;             // the tokens without their counts
  std::optional<std::vector<int64_t>> counts;  // one per name, or none when no token had one
};

// Splits a specification on "," and "，", reading "name:count" (":" or "：").
RoomCounts room_counts(std::string_view spec);

struct ResolvedRoom {
  int64_t id = 0;
  std::string name;
  friend bool operator==(const ResolvedRoom&, const ResolvedRoom&) = default;
};

// One room per token of a specification of ids and names (no counts), in
// token order.
std::vector<ResolvedRoom> resolve_rooms(std::string_view spec, const json::Value& locations);

// The rooms of Locations.json: id -> name (the id in decimal when the name is
// absent or empty), in document order; a repeated id keeps its first place
// and its last name.
std::vector<std::pair<int64_t, std::string>> location_rooms(const json::Value& locations);

// One room per zone: "cycle" takes the rooms in turn; anything else (block)
// fills them in order, the first zones % rooms one more.
template <class T>
std::vector<T> distribute(int64_t zones, const std::vector<T>& rooms, std::string_view mode);

// The `$type` of a new climate room record and of its load map: those of the
// first existing room that carries both, else ROOM_TYPE and LOADDICT_TYPE.
std::pair<std::string, std::string> room_types(const json::Value& climate);

// Shared by distribute's instantiations.
[[noreturn]] void refuse_more_rooms_than_zones(size_t rooms, int64_t zones);

template <class T>
std::vector<T> distribute(int64_t zones, const std::vector<T>& rooms, std::string_view mode) {
  std::vector<T> out;
  if (rooms.empty() || zones <= 0) {
    if (rooms.size() > 1 && mode != "cycle" && static_cast<int64_t>(rooms.size()) > zones)
      refuse_more_rooms_than_zones(rooms.size(), zones);
    return out;
  }
  const int64_t r = static_cast<int64_t>(rooms.size());
  out.reserve(static_cast<size_t>(zones));
  if (r == 1) {
    out.assign(static_cast<size_t>(zones), rooms.front());
  } else if (mode == "cycle") {
    for (int64_t k = 0; k < zones; ++k) out.push_back(rooms[static_cast<size_t>(k % r)]);
  } else {
    if (r > zones) refuse_more_rooms_than_zones(rooms.size(), zones);
    for (int64_t i = 0; i < r; ++i) {
      const int64_t n = zones / r + (i < zones % r ? 1 : 0);
      for (int64_t k = 0; k < n; ++k) out.push_back(rooms[static_cast<size_t>(i)]);
    }
  }
  return out;
}

}  // namespace klimora::climate_bulk_add
