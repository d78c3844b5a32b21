/*
 * Rebuilds the thermostat batch of a processor's configuration from a template. build copies the
 * live documents, removes every registry thermostat and its loads, then clones the template's
 * thermostat and load once per zone with new ids, a zone name, a BACnet device instance and
 * rebased object ids. Each new load is placed into a room both in the climate configuration and in
 * Locations.json. Every derived number is overflow-checked: operator-facing refusals throw
 * ExitRequest, and a malformed template throws runtime_error. print_plan and summarise then report
 * the resulting plan and entry counts.
 */
#include "climate_bulk_add/build.h"

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "climate_bulk_add/clone.h"
#include "climate_bulk_add/rooms.h"
#include "common/checked.h"
#include "common/exit_request.h"
#include "common/text.h"
#include "controller/zone_lookup.h"
#include "json/graph.h"

namespace klimora::climate_bulk_add {

namespace {

using IdSet = std::unordered_set<int64_t>;

// Members whose key starts with '$' (such as $id and $type) are metadata, never ids; an empty key
// is not metadata.
bool is_meta(std::string_view key) { return !key.empty() && key[0] == '$'; }

// A live document must hold the maps the build rewrites; a configuration
// without them is not one the platform wrote whole, and guessing their shape
// would write a file the platform may drop at start.
json::Value& required_map(json::Value& doc, std::string_view file, std::string_view member) {
  json::Value* m = doc.find(member);
  if (!m || !m->is_object())
    throw common::ExitRequest(std::string(file) + " of this processor has no " + std::string(member) +
                      " map -- refusing to build on an incomplete configuration");
  return *m;
}

// Drops every member of an id-keyed map whose name reads as one of the ids,
// keeping the order of the rest (one pass, however many go).
void erase_ids(json::Value& map, const IdSet& ids) {
  // A non-object map or an empty id set leaves the map untouched.
  if (!map.is_object() || ids.empty()) return;
  json::Object& obj = map.as_object();
  // The first pass only looks for a match, so a map holding none of the ids is never rebuilt.
  bool any = false;
  for (const auto& m : obj) {
    if (is_meta(m.key())) continue;
    if (auto id = json::int_key(m.key()); id && ids.count(*id)) {
      any = true;
      break;
    }
  }
  if (!any) return;
  json::Object kept;
  kept.reserve(obj.size());
  // Metadata keys are never tested as ids, so they always survive; members are moved, and the
  // emptied originals go when obj is replaced.
  for (auto& m : obj) {
    if (!is_meta(m.key()))
      if (auto id = json::int_key(m.key()); id && ids.count(*id)) continue;
    kept.append_new(std::move(m.key_), std::move(m.value));
  }
  obj = std::move(kept);
}

// The largest registry id: names that are an optional minus sign and digits.
std::optional<int64_t> largest_registry_id(const json::Value& devices) {
  // Returns nullopt when the map is missing or has no numeric key, and the caller then falls back
  // to EMPTY_REGISTRY_BASE. For keys "12", "-3" and "+40", "+40" is skipped by the sign test and
  // the result is 12.
  std::optional<int64_t> best;
  const json::Value* map = devices.find("devices");
  if (!map || !map->is_object()) return best;
  for (const auto& m : map->as_object()) {
    std::string_view k = m.key();
    if (!k.empty() && k[0] == '+') continue;
    if (auto id = json::int_key(k); id && (!best || *id > *best)) best = id;
  }
  return best;
}

// Gives the lowest capability ObjectId minus one, so the template's lowest object gets offset 1:
// capabilities 10101..10107 give base 10100. It falls back to DEFAULT_TEMPLATE_OBJECT_BASE when no
// capability has an integer ObjectId.
int64_t template_object_base(const json::Value& device) {
  std::optional<int64_t> lowest;
  const json::Value* spec = device.find("DeviceSpec");
  const json::Value* caps = spec ? spec->find("Capabilities") : nullptr;
  json::for_each_item(caps, [&](std::string_view, const json::Value& cap) {
    if (const json::Value* o = cap.find("ObjectId"); o && o->is_int() && (!lowest || o->as_int() < *lowest))
      lowest = o->as_int();
  });
  return lowest ? *lowest - 1 : DEFAULT_TEMPLATE_OBJECT_BASE;
}

// Pads to at least two digits without truncating: prefix "Z" gives "Z03" for 3 and "Z123" for 123;
// 32 bytes hold any long long.
std::string zone_name(const std::string& prefix, int64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld", static_cast<long long>(n));
  return prefix + buf;
}

// One room per zone, from --rooms, --room or the template load's room.
std::vector<int64_t> assign_rooms(int64_t zones, const BuildOptions& opts, const json::Value& locations,
                                  const json::Value& tmpl_load) {
  // With --rooms and no counts, distribute spreads the zones over the resolved ids by room_mode.
  // With counts, the rooms are repeated in order, so counts 3 and 2 for rooms 7 and 9 give
  // 7,7,7,9,9.
  if (opts.rooms) {
    RoomCounts rc = room_counts(*opts.rooms);
    std::vector<ResolvedRoom> rooms = resolve_rooms(common::join(rc.names, ","), locations);
    std::vector<int64_t> ids;
    for (const auto& r : rooms) ids.push_back(r.id);
    if (!rc.counts) return distribute(zones, ids, opts.room_mode);
    // An overflowing sum sticks at the maximum and can never equal zones, so it is refused rather
    // than wrapping into a match.
    int64_t sum = 0;  // saturates: a count too large for any run stays too large
    for (int64_t c : *rc.counts)
      sum = common::saturating_add(sum, c);
    if (sum != zones)
      throw common::ExitRequest(common::Message(
          "bulkadd.counts_sum_fix",
          {{"counts_sum", common::Message("common.counts_sum", {{"sum", sum}, {"zones", zones}})}}));
    std::vector<int64_t> out;
    for (size_t i = 0; i < ids.size(); ++i) out.insert(out.end(), static_cast<size_t>((*rc.counts)[i]), ids[i]);
    return out;
  }
  // A --room of 0 or none falls back to the template load's assignedRoomID, else 0; every zone
  // then gets that one room, and a zone count below 0 yields no rooms.
  int64_t room = opts.room.value_or(0);
  if (room == 0) {
    const json::Value* r = tmpl_load.find("assignedRoomID");
    room = r && r->is_int() ? r->as_int() : 0;
  }
  return std::vector<int64_t>(static_cast<size_t>(std::max<int64_t>(zones, 0)), room);
}

// A missing member here is a template fault, so it throws runtime_error instead of an operator
// refusal.
json::Value& member_or_fail(json::Value& obj, std::string_view key, std::string_view what) {
  json::Value* v = obj.find(key);
  if (!v) throw std::runtime_error(std::string(what) + " has no " + std::string(key));
  return *v;
}

}  // namespace

// Returns the existing record under the decimal room id, or creates one whose room $id is drawn
// before its loads' $id, with empty scenes. The caller must have made sure rooms is an object.
json::Value& climate_room(json::Value& climate, int64_t room_id, IdAlloc& ids, const std::string& room_type,
                          const std::string& loads_type) {
  json::Value& rooms = climate["rooms"];
  const std::string key = std::to_string(room_id);
  if (json::Value* existing = rooms.find(key)) return *existing;
  json::Object loads;
  json::Object room;
  room.set("$id", json::Value(ids.next()));
  room.set("$type", json::Value(room_type));
  room.set("ID", json::Value(room_id));
  loads.set("$id", json::Value(ids.next()));
  loads.set("$type", json::Value(loads_type));
  room.set("loads", json::Value(std::move(loads)));
  room.set("scenes", json::Value::array());
  return rooms.as_object().set(key, json::Value(std::move(room)));
}

namespace {

// a + b, or the refusal naming what could not be numbered.
int64_t add_or_refuse(int64_t a, int64_t b, const char* what) {
  // checked_add yields nothing on overflow, and the refusal then names the option or id at fault.
  auto r = common::checked_add(a, b);
  if (!r)
    throw common::ExitRequest(std::string(what) + " goes beyond the 64-bit range (" + std::to_string(a) + " + " +
                      std::to_string(b) + "); choose smaller numbers");
  return *r;
}
int64_t mul_or_refuse(int64_t a, int64_t b, const char* what) {
  auto r = common::checked_mul(a, b);
  if (!r)
    throw common::ExitRequest(std::string(what) + " goes beyond the 64-bit range (" + std::to_string(a) + " × " +
                      std::to_string(b) + "); choose smaller numbers");
  return *r;
}

}  // namespace

// opts is written to: a missing dev_base is filled in, so the caller sees the base that was used.
// On any throw nothing is returned and live stays as it was.
BuildResult build(const Documents& tmpl, const Documents& live, int64_t zones, BuildOptions& opts) {
  // A step below 1 would never move the device id search past a taken id.
  if (opts.dev_step < 1) throw common::ExitRequest("--dev-step must be 1 or more");

  // 1. Work on copies.
  BuildResult res;
  // All edits go to these copies, so tmpl and live are only read.
  res.docs = live;
  json::Value& climate = res.docs.climate;
  json::Value& devices = res.docs.devices;
  json::Value& locations = res.docs.locations;
  json::Value& c_devices = required_map(climate, "ClimateSystem.cfg", "devices");
  json::Value& c_loads = required_map(climate, "ClimateSystem.cfg", "loads");
  json::Value& c_rooms = required_map(climate, "ClimateSystem.cfg", "rooms");
  json::Value& d_devices = required_map(devices, "Devices.cfg", "devices");

  // 2. Device base.
  if (!opts.dev_base)
    opts.dev_base = add_or_refuse(largest_registry_id(devices).value_or(EMPTY_REGISTRY_BASE), opts.dev_step, "--dev-base");
  // Every number a zone gets, checked before anything is built.
  for (int64_t n : {int64_t{1}, zones}) {
    if (n < 1) continue;
    add_or_refuse(opts.obj_base, mul_or_refuse(n, opts.obj_step, "--obj-step"), "the BACnet device instance");
    const int64_t zone_base = add_or_refuse(
        opts.object_base, mul_or_refuse(controller::ZONE_OBJECT_STRIDE, n, "the object id"), "the object id");
    add_or_refuse(zone_base, controller::ZONE_OBJECT_STRIDE - 1, "the object id");
  }

  // 3. The template's thermostat.
  Entry t_dev = first_thermostat(tmpl.climate);
  if (!t_dev) throw common::ExitRequest("template has no thermostat to clone");
  const json::Value* t_dev_id = t_dev.value->find("ID");
  Entry t_load = t_dev_id ? load_of(tmpl.climate, *t_dev_id) : Entry{};
  if (!t_load) throw common::ExitRequest("template thermostat has no load");
  const json::Value* t_map = tmpl.devices.find("devices");
  const json::Value* t_record = t_map ? t_map->find(t_dev.key) : nullptr;
  if (!t_record) throw std::runtime_error("template Devices.cfg has no record under " + t_dev.key);
  // Only its presence is checked here; each clone's own $id later becomes the $ref in its room's
  // loads map.
  const json::Value* t_load_id = t_load.value->find("$id");
  if (!t_load_id) throw std::runtime_error("template thermostat's load has no $id");
  const int64_t t_base = template_object_base(*t_dev.value);

  // 4. The old batch: every registry thermostat and its loads.
  std::vector<int64_t> old_devices;
  IdSet old_dev_set, old_load_set;
  // The set rejects a repeated id, so old_devices lists each old thermostat once; a load counts as
  // old when its parentDeviceID is one of them.
  for (const auto& [id, rec] : _numeric(devices, "devices"))
    if (controller::is_thermostat(*rec) && old_dev_set.insert(id).second) old_devices.push_back(id);
  for (const auto& [id, load] : _numeric(climate, "loads")) {
    const json::Value* parent = load->find("parentDeviceID");
    if (parent && parent->is_int() && old_dev_set.count(parent->as_int())) old_load_set.insert(id);
  }

  // 5. Remove it (Locations.json is cleaned below).
  erase_ids(c_devices, old_dev_set);
  erase_ids(d_devices, old_dev_set);
  erase_ids(c_loads, old_load_set);
  json::for_each_item(&c_rooms, [&](std::string_view, json::Value& room) {
    if (json::Value* loads = room.find("loads")) erase_ids(*loads, old_load_set);
  });

  // 6. A room for every zone.
  const std::vector<int64_t> assignment = assign_rooms(zones, opts, live.locations, *t_load.value);

  // 7. Identifier counters and room tags.
  IdAlloc climate_ids(max_id(climate));
  // Each registry record's clone draws $ids starting here, and the counter advances past them so
  // records of later zones don't reuse them.
  int64_t devices_top = max_id(devices);
  const auto [room_type, loads_type] = room_types(climate);

  // 8. Device ids, kept apart from the native planner's Alloc: this engine
  // gives the old batch's ids back first and then steps from the registry's
  // top the way the platform's own setup numbers a thermostat. Every registry
  // id counts as taken, so an explicit --dev-base never lands a zone on a
  // device that no room lists.
  std::sort(old_devices.begin(), old_devices.end());
  int64_t candidate = *opts.dev_base;
  IdSet taken(old_dev_set);
  // The ids from live.devices include the old batch even after step 5 removed it from the copy.
  for (const auto& [id, rec] : _numeric(live.devices, "devices")) taken.insert(id);
  if (const json::Value* locs = locations.find("Locations"); locs && locs->is_array()) {
    for (const auto& loc : locs->as_array()) {
      if (!loc.is_object()) continue;
      if (const json::Value* rid = loc.find("RegistryId"); rid && rid->is_int()) taken.insert(rid->as_int());
      if (const json::Value* c = loc.find("ContainedRegistryIds"); c && c->is_array())
        for (const auto& x : c->as_array())
          if (x.is_int()) taken.insert(x.as_int());
    }
  }

  json::Value* without_rooms = climate.find("loadsWithoutRooms");
  json::Object pair_tmpl;
  // Device and load are cloned as one value with one allocator, so the pair gets fresh $ids
  // together.
  pair_tmpl.set("d", *t_dev.value);
  pair_tmpl.set("l", *t_load.value);
  const json::Value pair_value(std::move(pair_tmpl));

  // 9. The zones.
  res.plan.reserve(assignment.size());
  for (int64_t n = 1; n <= zones; ++n) {
    const int64_t room = assignment[static_cast<size_t>(n - 1)];
    int64_t dev_id;
    if (n <= static_cast<int64_t>(old_devices.size())) {
      dev_id = old_devices[static_cast<size_t>(n - 1)];
    } else {
      // Both candidate and candidate + 1 (its load id) must be free: with base 252, step 2 and 252
      // and 255 taken, 252 fails, 254 fails on 255, and 256 is used with load 257; the next
      // candidate is 258.
      while (taken.count(candidate) || taken.count(add_or_refuse(candidate, 1, "the load id")))
        candidate = add_or_refuse(candidate, opts.dev_step, "the device id");
      dev_id = candidate;
      taken.insert(dev_id);
      // dev_id + 1 was already checked for overflow in the loop condition.
      taken.insert(dev_id + 1);
      candidate = add_or_refuse(candidate, opts.dev_step, "the device id");
    }
    const int64_t load_id = add_or_refuse(dev_id, 1, "the load id");
    const int64_t obj_id = add_or_refuse(opts.obj_base, mul_or_refuse(n, opts.obj_step, "--obj-step"),
                                         "the BACnet device instance");
    const std::string name = zone_name(opts.name_prefix, n);
    const int64_t zone_base = add_or_refuse(
        opts.object_base, mul_or_refuse(controller::ZONE_OBJECT_STRIDE, n, "the object id"), "the object id");

    json::Value pair = clone(pair_value, climate_ids);
    json::Value dev = std::move(*pair.find("d"));
    json::Value load = std::move(*pair.find("l"));

    dev["ID"] = json::Value(dev_id);
    dev["name"] = json::Value(name);
    json::Value& spec = member_or_fail(dev, "DeviceSpec", "template thermostat");
    if (!spec.is_object()) throw std::runtime_error("template thermostat's DeviceSpec is not an object");
    spec["ObjectId"] = json::Value(obj_id);
    spec["Priority"] = json::Value(opts.priority);
    // Rebases every capability: the new id is old - t_base + zone_base. With t_base 10100, and say
    // object_base 10000 with stride 100, zone 3 maps 10103 to 10303.
    json::for_each_item(spec.find("Capabilities"), [&](std::string_view, json::Value& cap) {
      if (json::Value* o = cap.find("ObjectId"); o && o->is_int()) {
        auto offset = common::checked_sub(o->as_int(), t_base);
        if (!offset) throw common::ExitRequest("the template's object ids go beyond the 64-bit range");
        *o = json::Value(add_or_refuse(*offset, zone_base, "the object id"));
      }
    });

    load["ID"] = json::Value(load_id);
    load["parentDeviceID"] = json::Value(dev_id);
    load["assignedRoomID"] = json::Value(room);
    load["name"] = json::Value(name);
    // Copied before the load is moved into the loads map.
    json::Value load_ref = *load.find("$id");

    c_devices.as_object().set(std::to_string(dev_id), std::move(dev));
    c_loads.as_object().set(std::to_string(load_id), std::move(load));
    json::Value& room_rec = climate_room(climate, room, climate_ids, room_type, loads_type);
    json::Value* room_loads = room_rec.is_object() ? &room_rec["loads"] : nullptr;
    // A null loads member becomes an empty map; anything else that is not a map is refused.
    if (room_loads && room_loads->is_null()) *room_loads = json::Value::object();
    if (!room_loads || !room_loads->is_object())
      throw std::runtime_error("climate room " + std::to_string(room) + " has no loads map");
    json::Object ref;
    ref.set("$ref", std::move(load_ref));
    room_loads->as_object().set(std::to_string(load_id), json::Value(std::move(ref)));
    // A load that now has a room no longer belongs among the loads without rooms.
    if (without_rooms && without_rooms->is_object()) without_rooms->as_object().erase(std::to_string(load_id));

    IdAlloc record_ids(devices_top);
    json::Value record = clone(*t_record, record_ids);
    devices_top = std::max(devices_top, record_ids.last());
    record["ID"] = json::Value(dev_id);
    record["name"] = json::Value(name);
    // parentDeviceID and gatewayID both take the gateway option.
    record["parentDeviceID"] = json::Value(opts.gateway);
    record["gatewayID"] = json::Value(opts.gateway);
    d_devices.as_object().set(std::to_string(dev_id), std::move(record));

    // first_obj is zone_base + 1, the zone's lowest object id under the rebasing above.
    res.plan.push_back(PlanRow{n, room, name, dev_id, load_id, obj_id, zone_base + 1});
  }

  // 10. Rooms are made in the platform's app; the engine only fills them.
  std::unordered_map<int64_t, json::Value*> location_of;
  // Pointers into the Locations array stay valid, because later steps only change members of its
  // elements and never resize the array.
  json::Value* locs = locations.find("Locations");
  if (locs && locs->is_array())
    for (auto& loc : locs->as_array())
      if (loc.is_object())
        if (const json::Value* rid = loc.find("RegistryId"); rid && rid->is_int()) location_of[rid->as_int()] = &loc;
  // Every room is checked before Locations.json is edited.
  for (const auto& row : res.plan)
    if (!location_of.count(row.room_id))
      throw common::ExitRequest("room " + std::to_string(row.room_id) +
                        " is not on this processor.  Run --list-rooms to see which rooms exist, then pass --rooms "
                        "with one of those (a room is created in the CH app, this tool only puts thermostats into "
                        "rooms that are already there).");

  // 11. Locations.json: the old loads out of every room, the new ones into theirs.
  if (locs && locs->is_array()) {
    for (auto& loc : locs->as_array()) {
      if (!loc.is_object()) continue;
      json::Array kept;
      if (const json::Value* c = loc.find("ContainedRegistryIds"); c && c->is_array()) {
        kept.reserve(c->as_array().size());
        for (const auto& x : c->as_array())
          if (!(x.is_int() && old_load_set.count(x.as_int()))) kept.push_back(x);
      }
      // Each location's list is rewritten without the old loads; a location whose list is missing
      // or not an array gets an empty one, which the as_array below relies on.
      loc.as_object().set("ContainedRegistryIds", json::Value(std::move(kept)));
    }
  }
  for (const auto& row : res.plan) {
    json::Array& contained = (*location_of.at(row.room_id))["ContainedRegistryIds"].as_array();
    // A reused load id already listed in its room is not added twice.
    const bool there = std::any_of(contained.begin(), contained.end(),
                                   [&](const json::Value& x) { return x.is_int() && x.as_int() == row.load_id; });
    if (!there) contained.push_back(json::Value(row.load_id));
  }
  return res;
}

// When names has the room, it shows as "Name(12)"; otherwise just the id. The objects column spans
// first_obj to first_obj + 6, seven ids.
void print_plan(std::ostream& out, const std::vector<PlanRow>& plan, const std::map<int64_t, std::string>* names) {
  using common::pad_right;
  out << pad_right("zone", 4) << " " << pad_right("room", 18) << " " << pad_right("name", 8) << " "
      << pad_right("CH devID", 9) << " " << pad_right("loadID", 7) << " " << pad_right("BACnet dev", 10) << " "
      << "objects\n";
  for (const auto& r : plan) {
    std::string label = std::to_string(r.room_id);
    if (names)
      if (auto it = names->find(r.room_id); it != names->end()) label = it->second + "(" + label + ")";
    out << pad_right(std::to_string(r.n), 4) << " " << pad_right(label, 18) << " " << pad_right(r.name, 8) << " "
        << pad_right(std::to_string(r.dev_id), 9) << " " << pad_right(std::to_string(r.load_id), 7) << " "
        << pad_right(std::to_string(r.obj_id), 10) << " " << r.first_obj << ".." << r.first_obj + 6 << "\n";
  }
}

// Counts the non-metadata members; a missing or non-object member counts as 0.
void summarise(std::ostream& out, std::string_view label, const json::Value& doc, std::string_view member) {
  size_t n = 0;
  if (const json::Value* m = doc.find(member); m && m->is_object())
    for (const auto& e : m->as_object())
      if (!is_meta(e.key())) ++n;
  std::string count = std::to_string(n);
  out << "  " << common::pad_right(label, 22) << " " << common::pad_left(count, 3) << " entries\n";
}

}  // namespace klimora::climate_bulk_add
