/*
 * Turns a request into one room per zone, names zones after their rooms with numeric suffixes, and
 * reads room names from Locations.json. LocationIndex keeps Locations.json's ContainedRegistryIds
 * in step with loads moving between rooms. It appends at once but only records removals, so finish
 * must run after the last move to rewrite the arrays. ensure_rooms makes ClimateSystem.cfg's rooms
 * link exactly the loads assigned to them, creating missing rooms from a template with ids drawn
 * from Alloc. Bad input is refused by throwing PlanError with a coded message.
 */
#include "native_build/room_naming.h"

#include "controller/zone_lookup.h"

#include <algorithm>

#include "common/text.h"
#include "controller/zone_count.h"
#include "json/graph.h"
#include "native_build/doc_util.h"
#include "native_build/plan_error.h"

namespace klimora::native_build {

namespace {

// Any value that is not an integer is refused, and its shown form is put in the message.
int64_t room_id_of(const json::Value* v) {
  auto id = to_int(v);
  if (!id) throw PlanError(common::Message("native.room_id_not_integer", {{"value", shown(v)}}));
  return *id;
}

}  // namespace

std::vector<int64_t> expand_assign(int64_t zones, const json::Value& rooms_spec, const json::Value* assign) {
  // Before anything is sized by the count: counts in the request can add up
  // to any number at all.
  if (zones > controller::MAX_ZONES) throw PlanError(controller::too_many_zones(int_text(zones)));
  // A non-empty explicit per-zone list wins; an empty or absent one falls back to rooms_spec.
  if (assign && assign->is_array() && !assign->as_array().empty()) {
    const json::Array& items = assign->as_array();
    if (static_cast<int64_t>(items.size()) != zones)
      throw PlanError(common::Message("native.assign_length_mismatch",
                                      {{"rooms", static_cast<int64_t>(items.size())}, {"zones", zones}}));
    // Nulls are counted and reported together before any entry is converted.
    int64_t missing = std::count_if(items.begin(), items.end(), [](const json::Value& v) { return v.is_null(); });
    if (missing) throw PlanError(common::Message("native.zones_without_room", {{"n", missing}}));
    std::vector<int64_t> out;
    out.reserve(items.size());
    for (const auto& v : items) out.push_back(room_id_of(&v));
    return out;
  }
  // Rooms are filled one after another in the given order.
  std::vector<std::pair<int64_t, int64_t>> runs;  // (room id, count)
  int64_t sum = 0;
  auto add = [&](int64_t rid, int64_t count) {
    runs.emplace_back(rid, count);
    // The sum saturates at INT64_MAX instead of overflowing, so huge counts still end in the
    // mismatch refusal.
    sum = count > INT64_MAX - sum ? INT64_MAX : sum + count;
  };
  if (rooms_spec.is_array()) {
    for (const auto& item : rooms_spec.as_array()) {
      if (item.is_object()) {
        // A missing or negative count counts as 0 and is skipped, and the room id is only checked
        // when the count is positive.
        int64_t count = std::max<int64_t>(0, to_int(item.find("count")).value_or(0));
        if (count > 0) add(room_id_of(item.find("id")), count);
      } else if (item.is_array() && !item.as_array().empty()) {
        // An array item is one zone in the room given by its first element; empty arrays and other
        // kinds of item are ignored.
        add(room_id_of(&item.as_array()[0]), 1);
      }
    }
  }
  // For example, [{id 5, count 2}, {id 8, count 1}] with 3 zones expands to [5, 5, 8]; any other
  // total is refused.
  if (sum != zones) throw PlanError(common::Message("native.room_counts_sum", {{"sum", sum}, {"zones", zones}}));
  std::vector<int64_t> out;
  // zones equals the sum and has passed the bound, so the reservation is limited.
  out.reserve(static_cast<size_t>(zones));
  for (auto& [rid, count] : runs)
    for (int64_t i = 0; i < count; ++i) out.push_back(rid);
  return out;
}

std::string make_name(std::string_view room_name, int64_t idx, int64_t total_in_room) {
  // A room holding one zone gives the bare name; otherwise room "客厅", index 2 gives 客厅-2.
  if (total_in_room == 1) return std::string(room_name);
  return std::string(room_name) + "-" + int_text(idx);
}

// The inverse of make_name: the slot a name occupies in a room, or 0 if none. 客厅 is slot 1 and
// 客厅-7 is slot 7, while 客厅-, 客厅-x and names of other rooms are 0.
int64_t name_index(std::string_view name, std::string_view room_name) {
  if (name.empty() || room_name.empty()) return 0;
  if (name == room_name) return 1;
  if (name.size() <= room_name.size() + 1 || !name.starts_with(room_name) || name[room_name.size()] != '-') return 0;
  std::string_view digits = name.substr(room_name.size() + 1);
  if (!all_digits(digits)) return 0;
  // A suffix too long for a number still names a positional slot; it can
  // never collide with one handed out here.
  return digits_value(digits).value_or(INT64_MAX / 2);
}

// Resumes after the last index seen for this room, tries up to 64 successive candidates, and
// records the one chosen in both seen and taken. After 64 taken candidates it returns the numbered
// start+64 name without checking taken.
std::string next_room_name(std::string_view room_name, int64_t total, NameCounter& seen, TakenNames& taken) {
  const std::string key(room_name);
  const int64_t start = seen.count(key) ? seen[key] : 0;
  // A total below 1 is treated as 1.
  const int64_t t = std::max<int64_t>(total, 1);
  for (int64_t i = 1; i <= 64; ++i) {
    std::string cand = make_name(room_name, start + i, t);
    if (!taken.count(cand)) {
      seen[key] = start + i;
      taken.insert(cand);
      return cand;
    }
  }
  std::string last = key + "-" + int_text(start + 64);
  taken.insert(last);
  return last;
}

// ---- Locations.json ----

LocationIndex::LocationIndex(json::Value& locations_doc) {
  json::Value* arr = locations_doc.find("Locations");
  // Without a Locations array the index stays empty, and every later call on it does nothing.
  if (!arr || !arr->is_array()) return;
  for (auto& item : arr->as_array()) {
    if (!item.is_object()) continue;
    // Entries without an integer RegistryId are not indexed. Several locations may share a room
    // id; by_room_ keeps their positions in document order.
    auto rid = strict_int(item.find("RegistryId"));
    if (!rid) continue;
    by_room_[*rid].push_back(locs_.size());
    // Loc keeps a pointer into the array, so the document must outlive the index and the array
    // must not be resized meanwhile.
    locs_.push_back(Loc{&item, std::nullopt, {}});
  }
}

json::Value* LocationIndex::contained_array(Loc& loc, bool create) {
  json::Value* arr = loc.obj->find("ContainedRegistryIds");
  if (arr && arr->is_array()) return arr;
  // An array is created only when asked and when the member is absent or null; a member of any
  // other type yields nullptr.
  if (!create || (arr && !arr->is_null())) return nullptr;
  return &loc.obj->as_object().set("ContainedRegistryIds", json::Value::array());
}

std::unordered_set<int64_t>& LocationIndex::contained_set(Loc& loc) {
  // Built on first use from the integer members of the array.
  if (!loc.contained) {
    loc.contained.emplace();
    if (json::Value* arr = contained_array(loc, false))
      for (const auto& v : arr->as_array())
        if (v.is_int()) loc.contained->insert(v.as_int());
  }
  return *loc.contained;
}

void LocationIndex::append(Loc& loc, int64_t load_id, bool create) {
  json::Value* arr = contained_array(loc, create);
  if (!arr) return;
  auto& set = contained_set(loc);
  // A load already listed is not appended twice.
  if (set.count(load_id)) return;
  arr->as_array().push_back(json::Value(load_id));
  set.insert(load_id);
}

void LocationIndex::move(int64_t load_id, std::optional<int64_t> old_rid, int64_t new_rid) {
  // Moving within the same room changes nothing.
  if (old_rid && *old_rid == new_rid) return;
  if (old_rid) {
    if (auto it = by_room_.find(*old_rid); it != by_room_.end()) {
      for (size_t i : it->second) {
        Loc& loc = locs_[i];
        // Locations without an array are skipped; removal from the array waits for finish, but the
        // set forgets the load at once.
        if (!contained_array(loc, false)) continue;
        loc.removed.insert(load_id);
        contained_set(loc).erase(load_id);
      }
    }
  }
  // The load is appended to every location of the new room that already has an array; none is
  // created here.
  if (auto it = by_room_.find(new_rid); it != by_room_.end())
    for (size_t i : it->second) append(locs_[i], load_id, false);
}

void LocationIndex::add_to_first(int64_t rid, int64_t load_id) {
  auto it = by_room_.find(rid);
  if (it == by_room_.end() || it->second.empty()) return;
  // Only the room's first location gets the load, and its array is created if missing.
  append(locs_[it->second.front()], load_id, true);
}

// Each array with recorded removals is rebuilt once, keeping the order of the ids that remain.
void LocationIndex::finish() {
  for (Loc& loc : locs_) {
    if (loc.removed.empty()) continue;
    if (json::Value* arr = contained_array(loc, false)) {
      json::Array kept;
      kept.reserve(arr->as_array().size());
      for (auto& v : arr->as_array())
        if (!(v.is_int() && loc.removed.count(v.as_int()))) kept.push_back(std::move(v));
      *arr = json::Value(std::move(kept));
    }
    loc.removed.clear();
  }
}

void move_location(json::Value& locations, int64_t load_id, std::optional<int64_t> old_rid, int64_t new_rid) {
  // Builds an index for one move, then finishes it straight away.
  LocationIndex index(locations);
  index.move(load_id, old_rid, new_rid);
  index.finish();
}

std::unordered_map<int64_t, std::string> room_names(const json::Value& locations) {
  std::unordered_map<int64_t, std::string> out;
  for (const auto& room : controller::location_rooms_of(locations)) {
    // A name with control characters or line breaks would be written back
    // into every thermostat named after the room: it is made fit as a typed
    // name must be.
    std::string name = common::fit_name(room.name);
    // A name left empty by fit_name falls back to the room id in decimal, so room 8 with a blank
    // name becomes "8".
    out[room.id] = name.empty() ? int_text(room.id) : std::move(name);
  }
  return out;
}

// ---- climate rooms ----

namespace {

// The key under which a load is linked: its `ID`, or its own dictionary key
// when the record carries no usable `ID`.
std::string load_key(std::string_view entry_key, const json::Value& load) {
  auto id = strict_int(load.find("ID"));
  // An ID of 0 or one that is missing falls back to the dictionary key.
  return id && *id != 0 ? int_text(*id) : std::string(entry_key);
}

// Rebuilds an object without the given keys, keeping the order of the rest.
void erase_keys(json::Value& obj, const std::unordered_set<std::string>& keys) {
  // The object is left as it is when nothing is to be removed or it is not an object.
  if (keys.empty() || !obj.is_object()) return;
  json::Object kept;
  kept.reserve(obj.as_object().size());
  for (auto& m : obj.as_object())
    if (!keys.count(std::string(m.key()))) kept.append_new(m.key_, std::move(m.value));
  obj = json::Value(std::move(kept));
}

}  // namespace

// Makes two passes. The first visits loads with a positive assignedRoomID, records each load's
// room, creates any missing room from a fresh copy of the template, and links the load into its
// room. The second drops, from every room, links to loads assigned to another room.
RoomsInfo ensure_rooms(json::Value& climate, const json::Value* tpl_room, Alloc& alloc) {
  RoomsInfo info;
  ensure_dict(climate, "rooms");
  ensure_dict(climate, "loads");
  json::Value& rooms = *climate.find("rooms");
  json::Value* without = climate.find("loadsWithoutRooms");
  // loadsWithoutRooms is only used when it is a non-empty object.
  if (without && !(without->is_object() && !without->as_object().empty())) without = nullptr;
  std::unordered_set<std::string> unlisted;
  std::unordered_map<std::string, int64_t> room_of_load;

  json::for_each_record(climate.find("loads"), [&](std::string_view entry_key, const json::Value& load) {
    auto rid = strict_int(load.find("assignedRoomID"));
    // Loads with no integer room or a room of 0 or below are neither linked nor recorded.
    if (!rid || *rid <= 0) return;
    const std::string key = load_key(entry_key, load);
    room_of_load[key] = *rid;
    const std::string rkey = int_text(*rid);
    json::Value* room = rooms.find(rkey);
    if ((!room || !room->is_object()) && tpl_room && tpl_room->is_object()) {
      json::Value copy = copy_fresh(*tpl_room, alloc);
      const json::Value* tpl_loads = copy.find("loads");
      std::string_view tag = tpl_loads && tpl_loads->is_object() ? str_member(*tpl_loads, "$type") : "";
      // The new loads dictionary gets a fresh $id and the template's $type, or LOAD_DICT_TYPE when
      // the template gives none.
      json::Value loads_dict = json::Object{{"$id", alloc()}, {"$type", tag.empty() ? LOAD_DICT_TYPE : tag}};
      auto& r = copy.as_object();
      // The copy takes this room's ID and starts with no links and no scenes.
      r.set("ID", *rid);
      r.set("loads", std::move(loads_dict));
      r.set("scenes", json::Value::array());
      room = &rooms.as_object().set(rkey, std::move(copy));
      ++info.rooms_created;
    }
    // A room that is a $ref or not an object is not linked into.
    if (!room || !room->is_object() || json::is_ref(*room)) return;
    json::Value* links = room->find("loads");
    if (!links || !links->is_object()) links = &room->as_object().set("loads", json::Value::object());
    const json::Value* load_id = load.find("$id");
    const json::Value want = load_id ? *load_id : json::Value();
    const json::Value* have = links->find(key);
    const json::Value* have_ref = have && have->is_object() ? have->find("$ref") : nullptr;
    // The link is rewritten only when its $ref differs from the load's $id; a load without an $id
    // is linked with a null $ref.
    if (!(have_ref && *have_ref == want)) links->as_object().set(key, json::Object{{"$ref", want}});
    ++info.linked;
    // Every linked load is taken out of loadsWithoutRooms afterwards.
    if (without) unlisted.insert(key);
  });
  if (without) erase_keys(*without, unlisted);

  json::for_each_record(&rooms, [&](std::string_view room_key, json::Value& room) {
    json::Value* links = room.find("loads");
    if (!links || !links->is_object()) return;
    auto rid = strict_int(room.find("ID"));
    // The room's own ID is used, or its key when that ID is missing.
    if (!rid) rid = json::int_key(room_key);
    std::unordered_set<std::string> drop;
    for (const auto& m : links->as_object()) {
      // Members starting with $, such as $id and $type, are not links.
      if (!m.key().empty() && m.key()[0] == '$') continue;
      auto it = room_of_load.find(std::string(m.key()));
      // A link is dropped when its load is assigned to another room or the room has no id; links
      // to loads with no recorded room are kept.
      if (it != room_of_load.end() && (!rid || it->second != *rid)) drop.insert(std::string(m.key()));
    }
    info.dropped += static_cast<int64_t>(drop.size());
    erase_keys(*links, drop);
  });
  return info;
}

}  // namespace klimora::native_build
