// Room naming and zone placement: expanding the operator's room allocation
// into one room per zone, forming and recognising positional names (R, R-2,
// R-3, ...), handing out a free name, moving a load between rooms in
// Locations.json, and linking every load into its climate room record. The
// app lists a room's devices from those links and lists alone, so nothing
// here may leave a load listed in two rooms or in none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "json/value.h"
#include "native_build/alloc.h"

namespace klimora::native_build {

// The climate room record's tag, and the tag of its `loads` dictionary; used
// when no room on the processor or in the template carries its own.
inline constexpr std::string_view ROOM_TYPE = "Crestron.Seawolf.SerializableClimateRoom, Crestron.Seawolf";
inline constexpr std::string_view LOAD_DICT_TYPE =
    "System.Collections.Generic.Dictionary`2[[System.Int32, mscorlib],[Crestron.Seawolf.SerializableClimateLoad, "
    "Crestron.Seawolf]], mscorlib";

// Room name -> the highest positional index handed out so far in this plan.
using NameCounter = std::unordered_map<std::string, int64_t>;
// Names in use; only membership matters.
using TakenNames = std::unordered_set<std::string>;

// One room per zone from the allocation (`rooms_spec`: items {id, count} or
// [id, name] pairs) or from the per-zone `assign` when given and not empty.
// Raises PlanError when the counts do not add up or a zone has no room, and
// for more zones than a processor can number (controller::MAX_ZONES).
std::vector<int64_t> expand_assign(int64_t zones, const json::Value& rooms_spec, const json::Value* assign = nullptr);

// The room name alone when it holds one zone, else "<room>-<idx>".
std::string make_name(std::string_view room_name, int64_t idx, int64_t total_in_room);
// The positional index of `name` in a room so named: 1 for the bare name, n
// for "<room>-<digits>", 0 for any other name or when either is empty.
int64_t name_index(std::string_view name, std::string_view room_name);
// A positional name in the room that no one has taken yet; updates both.
std::string next_room_name(std::string_view room_name, int64_t total, NameCounter& seen, TakenNames& taken);

// Moves a load's id from the location of its old room to the new room's
// (every occurrence removed from the old one, appended once to the new one).
// A location without a `ContainedRegistryIds` array is left alone.
void move_location(json::Value& locations, int64_t load_id, std::optional<int64_t> old_rid, int64_t new_rid);

// The locations of Locations.json indexed by room id, for many moves and
// additions in one plan without walking every location each time. Removals
// are gathered and applied by finish(); the result equals applying each move
// on its own. The document must not be changed otherwise until finish().
class LocationIndex {
 public:
  explicit LocationIndex(json::Value& locations_doc);
  void move(int64_t load_id, std::optional<int64_t> old_rid, int64_t new_rid);
  // Lists the load in the first location of the room (creating its
  // `ContainedRegistryIds` when absent) unless it is already there.
  void add_to_first(int64_t rid, int64_t load_id);
  void finish();

 private:
  struct Loc {
    json::Value* obj;
    std::optional<std::unordered_set<int64_t>> contained;  // built on first use
    std::unordered_set<int64_t> removed;
  };
  json::Value* contained_array(Loc& loc, bool create);
  std::unordered_set<int64_t>& contained_set(Loc& loc);
  void append(Loc& loc, int64_t load_id, bool create);
  std::vector<Loc> locs_;
  std::unordered_map<int64_t, std::vector<size_t>> by_room_;
};

// Room names by id: each location with an integer `RegistryId` gives its
// `Name` made fit (common::fit_name), or the id in decimal when the name is
// empty or absent (a later location with the same id wins).
std::unordered_map<int64_t, std::string> room_names(const json::Value& locations);

struct RoomsInfo {
  int64_t linked = 0;         // loads now linked in their room
  int64_t rooms_created = 0;  // climate room records created
  int64_t dropped = 0;        // links removed from rooms that are not the load's
};

// Makes the climate rooms agree with the loads' rooms: creates a missing room
// from `tpl_room` (when given), links every placed load into its room, takes
// it out of `loadsWithoutRooms` and drops links from other rooms.
RoomsInfo ensure_rooms(json::Value& climate, const json::Value* tpl_room, Alloc& alloc);

}  // namespace klimora::native_build
