/*
 * Plans native thermostat zones over copies of four processor documents: climate, device registry,
 * system and locations. It returns the changed documents with one row per zone. Planner::run
 * ensures the dictionaries it fills, warns on a missing gateway or room template, and refuses
 * assignments to unknown rooms. It then maps existing zone numbers to devices, seeds the id
 * counters and name tallies, and plans zones 1..zones in turn, renaming or moving an existing zone
 * and building a new one from the template. Afterwards it renumbers positional names in rooms
 * whose zones changed, adds missing rooms, records the largest global id and appends selfcheck
 * findings; each step reads state the earlier ones fill.
 */
#include "native_build/plan.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "controller/zone_count.h"
#include "controller/zone_lookup.h"
#include "json/graph.h"
#include "native_build/alloc.h"
#include "native_build/doc_util.h"
#include "native_build/selfcheck.h"

namespace klimora::native_build {

namespace {

// Written into a new registry entry only when the template's entry carries no `$type` of its own.
constexpr std::string_view REGISTRY_TYPE = "Crestron.Seawolf.SerializableSeawolfDevice, Crestron.Seawolf";
// Unlike a missing-document fallback, this throws invalid_argument, also when `docs` is not an
// object.
const json::Value& doc_of(const json::Value& docs, std::string_view name) {
  const json::Value* d = docs.is_object() ? docs.find(name) : nullptr;
  if (!d) throw std::invalid_argument("plan_native: the documents lack " + std::string(name));
  return *d;
}

// Only a positive zone number counts; a device with zone 0 or below is not a zone.
std::optional<int64_t> zone_number(const json::Value& device) {
  auto z = controller::zone_of(device);
  if (!z || *z <= 0) return std::nullopt;
  return z;
}

// One plan's working state; see plan_native for the steps.
class Planner {
 public:
  // Works on the documents it is given, which the caller hands over.
  Planner(json::Value&& docs, int64_t zones, const std::vector<int64_t>& assign, const NativeTemplate& tpl,
          std::string_view prefix, std::optional<int64_t> priority, const std::vector<std::string>& names,
          std::optional<int64_t> climate_max_id)
      : zones_(zones), assign_(assign), tpl_(tpl), prefix_(prefix), priority_(priority), names_(names),
        climate_max_id_(climate_max_id) {
    // All four are checked before any is moved out, so a missing document throws before the
    // working copies are taken.
    doc_of(docs, CLIMATE_FILE);
    doc_of(docs, DEVICES_FILE);
    doc_of(docs, SYSTEM_FILE);
    doc_of(docs, LOCATIONS_FILE);
    out_.climate = std::move(*docs.find(CLIMATE_FILE));
    out_.devices = std::move(*docs.find(DEVICES_FILE));
    out_.system = std::move(*docs.find(SYSTEM_FILE));
    out_.locations = std::move(*docs.find(LOCATIONS_FILE));
  }

  NativePlan run();

 private:
  // Both dereference without a check: valid only after run() step 1 has ensured these dictionaries
  // exist.
  json::Value& climate_dict(std::string_view key) { return *out_.climate.find(key); }
  json::Value& registry() { return *out_.devices.find("devices"); }

  void check_gateway();
  void choose_room_template();
  void validate_rooms();
  void find_existing_zones();
  void start_counters();
  void plan_existing(int64_t k, int64_t room, const std::string& room_name, const std::string& wanted);
  void plan_new(int64_t k, int64_t room, const std::string& room_name, const std::string& wanted);
  json::Value registry_entry(int64_t dev_id, const std::string& name);
  void add_gateway_child(int64_t dev_id);
  void renumber();
  std::string put_name(NativePlanRow& row, const std::string& name);
  std::optional<std::string> load_key_of(const json::Value& device) const;
  // Empty for no room id and for an id the locations do not name.
  std::string room_name(std::optional<int64_t> rid) const {
    if (!rid) return {};
    auto it = room_names_.find(*rid);
    return it == room_names_.end() ? std::string() : it->second;
  }

  const int64_t zones_;
  // Room id per zone, zone k at index k-1; held by reference, as are the template and names, so
  // the caller's objects must outlive run().
  const std::vector<int64_t>& assign_;
  const NativeTemplate& tpl_;
  // When non-empty, new zones are named prefix plus two-digit zone number instead of by room.
  const std::string prefix_;
  // When set, overrides DeviceSpec Priority on each new device.
  const std::optional<int64_t> priority_;
  // Operator names by zone, index k-1; may be shorter than the zone count.
  const std::vector<std::string>& names_;
  // The input's largest `$id`, when the caller learnt it while reading.
  const std::optional<int64_t> climate_max_id_;

  NativePlan out_;
  std::vector<Problem> warnings_;
  json::Value room_tpl_;  // null when there is none
  std::unordered_map<int64_t, std::string> room_names_;
  std::unordered_map<int64_t, std::string> existing_;  // zone -> key in climate devices
  std::unordered_map<std::string, std::string> load_by_ref_;  // load $id -> key in climate loads
  // Created in start_counters once the largest `$id` is known; every copied object and registry
  // entry draws from it.
  std::optional<Alloc> alloc_;
  // Hands out device and load ID pairs, skipping ids held as keys.
  std::optional<GlobalIds> gids_;
  IdSet registry_ids_;  // object ids Devices.cfg holds, which a new entry must not reuse
  // Highest positional index seen per room name, so new names continue after existing ones.
  NameCounter seen_;
  // Loads already in each room and zones planned into it; together they give make_name its total.
  std::unordered_map<std::string, int64_t> loads_in_room_;  // by room name
  std::unordered_map<std::string, int64_t> plan_in_room_;   // by room name
  // Trimmed names already in use, so chosen names can be checked against them.
  TakenNames taken_;
  std::map<int64_t, std::set<int64_t>> before_;  // room id -> zones in it before the plan
  std::unordered_set<int64_t> explicit_;         // existing zones given a name by the operator
  // Seeded from the gateway's ChildDeviceIds on first use, so repeated additions are found
  // quickly.
  std::optional<std::unordered_set<int64_t>> gateway_children_;
  // Made after start_counters; records load moves and additions and is finished after the zone
  // loop.
  std::optional<LocationIndex> locs_;
  // Renumbering: load ID -> key, and how many loads carry each trimmed name.
  std::unordered_map<int64_t, std::string> load_by_id_;
  std::unordered_map<std::string, int64_t> name_count_;
};

// Only a warning: the plan goes on when the gateway is absent from the system document or from the
// registry.
void Planner::check_gateway() {
  const json::Value* gws = out_.system.find("gateways");
  if (!gws->find(BACNET_GATEWAY_KEY) || !registry().find(BACNET_GATEWAY_KEY))
    warnings_.emplace_back(common::Message("native.no_gateway"));
}

// Prefers the room whose ID equals the template load's assignedRoomID, then the first room with a
// positive ID, then the template's own room record; with none, ensure_rooms later gets no
// template.
void Planner::choose_room_template() {
  auto tpl_room_id = strict_int(tpl_.load.find("assignedRoomID"));
  const json::Value* first = nullptr;
  const json::Value* any = nullptr;
  json::for_each_item(&climate_dict("rooms"), [&](std::string_view, const json::Value& room) {
    auto id = strict_int(room.find("ID"));
    if (!first && tpl_room_id && id == tpl_room_id) first = &room;
    if (!any && id && *id > 0) any = &room;
  });
  if (first)
    room_tpl_ = *first;
  else if (any)
    room_tpl_ = *any;
  else if (tpl_.room.is_object())
    room_tpl_ = tpl_.room;
  else
    warnings_.emplace_back(common::Message("native.no_room_template"));
}

// The assignment must name exactly one room per zone; every unknown room is then reported at once,
// deduplicated and sorted: assignment {3, 9, 9} with 9 unknown reports "#9" once.
void Planner::validate_rooms() {
  room_names_ = room_names(out_.locations);
  if (static_cast<int64_t>(assign_.size()) != zones_)
    throw PlanError(common::Message("native.assignment_count_mismatch",
                                    {{"rooms", static_cast<int64_t>(assign_.size())}, {"zones", zones_}}));
  std::set<int64_t> missing;
  for (int64_t rid : assign_)
    if (!room_names_.count(rid)) missing.insert(rid);
  if (!missing.empty()) {
    std::vector<std::string> list;
    for (int64_t rid : missing) list.push_back("#" + int_text(rid));
    throw PlanError(common::Message("native.rooms_not_on_processor", {{"rooms", std::move(list)}}));
  }
}

// Devices without a positive zone are left out; a device found later replaces an earlier one with
// the same number.
void Planner::find_existing_zones() {
  // A later device with the same zone number is that zone.
  json::for_each_record(&climate_dict("devices"), [&](std::string_view key, const json::Value& dev) {
    if (auto z = zone_number(dev)) existing_[*z] = std::string(key);
  });
}

// Resolves the device's load `$ref` through load_by_ref_, so it finds nothing before
// start_counters has filled that map.
std::optional<std::string> Planner::load_key_of(const json::Value& device) const {
  const json::Value* load = device.find("load");
  const json::Value* ref = load && load->is_object() ? load->find("$ref") : nullptr;
  if (!ref || !ref->is_string()) return std::nullopt;
  auto it = load_by_ref_.find(std::string(ref->as_string()));
  if (it == load_by_ref_.end()) return std::nullopt;
  return it->second;
}

// With a largest `$id` of 412 the allocator starts at 413.
void Planner::start_counters() {
  json::Value& loads = climate_dict("loads");
  // Steps 1 to 5 add no `$id` and take none away (a dictionary made for a
  // missing or null member is empty), so the input's largest still holds.
  alloc_.emplace((climate_max_id_ ? *climate_max_id_ : json::max_id(out_.climate)) + 1);

  // Ids that a new zone must not take: a registry entry or a climate record
  // already under that key would be overwritten.
  IdSet held;
  // Keys of registry entries, climate devices and climate loads that read as integers.
  for (json::Value* dict : {&registry(), &climate_dict("devices"), &loads})
    for (const auto& m : dict->as_object())
      if (auto id = json::int_key(m.key())) held.insert(*id);
  gids_.emplace(global_cursor_start(out_.climate, out_.system), std::move(held));
  // Devices.cfg's own `$id` values, which registry entries drawn later must pass over.
  registry_ids_ = collect_ids(out_.devices);

  json::for_each_record(&loads, [&](std::string_view key, const json::Value& load) {
    // With duplicate `$id` values the first load keeps the entry.
    if (const json::Value* id = load.find("$id"); id && id->is_string())
      load_by_ref_.try_emplace(std::string(id->as_string()), key);
    std::string_view name = str_member(load, "name");
    // Only loads in a known room count toward that room's tally and highest positional index.
    if (auto rid = strict_int(load.find("assignedRoomID"))) {
      if (auto it = room_names_.find(*rid); it != room_names_.end()) {
        ++loads_in_room_[it->second];
        int64_t& s = seen_[it->second];
        s = std::max(s, name_index(name, it->second));
      }
    }
    if (std::string t = trim(name); !t.empty()) taken_.insert(t);
  });
  // at() cannot fail here because validate_rooms has checked every assigned room.
  for (int64_t rid : assign_) ++plan_in_room_[room_names_.at(rid)];

  // Records which zones each room held before the plan, through each zone's load; zones without a
  // resolvable load are left out, and renumber compares against this.
  for (const auto& [zone, dkey] : existing_) {
    const json::Value* dev = climate_dict("devices").find(dkey);
    auto lkey = load_key_of(*dev);
    if (!lkey) continue;
    // The key came from load_by_ref_, so the load is present.
    if (auto rid = strict_int(loads.find(*lkey)->find("assignedRoomID"))) before_[*rid].insert(zone);
  }
}

// Edits the existing device and its load in place and adds one row; a zone whose load cannot be
// resolved is neither moved nor renamed.
void Planner::plan_existing(int64_t k, int64_t room, const std::string& rn, const std::string& wanted) {
  json::Value& devs = climate_dict("devices");
  json::Value& dev = *devs.find(existing_.at(k));
  auto lkey = load_key_of(dev);
  json::Value* load = lkey ? climate_dict("loads").find(*lkey) : nullptr;

  // The load's name is preferred; the device's name serves when the load has none.
  std::string former_name(load ? str_member(*load, "name") : std::string_view());
  if (former_name.empty()) former_name = std::string(str_member(dev, "name"));
  // A load that sits in no room (no room id, or 0) is placed by this plan.
  std::optional<int64_t> former_room = room;
  if (load) {
    former_room = to_int(load->find("assignedRoomID"));
    if (former_room && *former_room == 0) former_room.reset();
  }

  // Counts capability points with a non-null ObjectId; fewer than seven is warned about but the
  // zone is still planned.
  int64_t bound = 0;
  if (const json::Value* spec = dev.find("DeviceSpec"); spec && spec->is_object())
    if (const json::Value* caps = spec->find("Capabilities"); caps && caps->is_object())
      for (const auto& m : caps->as_object())
        if (m.value.is_object())
          if (const json::Value* obj = m.value.find("ObjectId"); obj && !obj->is_null()) ++bound;
  if (bound < 7) {
    std::string who(str_member(dev, "name"));
    if (who.empty()) who = shown(dev.find("ID"));
    warnings_.push_back(common::Message("native.zone_is_empty_shell", {{"zone", k}, {"name", who}, {"bound", bound}}));
  }

  const bool moved = !former_room || *former_room != room;
  std::optional<std::string> new_name;
  bool fresh = false;
  // A name given by the operator marks the zone to keep its name in renumber, even when it equals
  // the current name.
  if (!wanted.empty()) explicit_.insert(k);
  // An operator name that differs wins; otherwise a moved zone whose former name was positional in
  // its old room (index above 0) gets a fresh positional name in the new room; any other name is
  // kept.
  if (!wanted.empty() && wanted != former_name)
    new_name = wanted;
  else if (moved && name_index(former_name, room_name(former_room)) > 0)
    fresh = true;

  // The device ID, else its key read as a number, else 0.
  const int64_t dev_id = strict_int(dev.find("ID")).value_or(json::int_key(existing_.at(k)).value_or(0));
  NativePlanRow row;
  row.zone = k;
  row.room_id = room;
  row.room_name = rn;
  row.dev_id = dev_id;
  if (const json::Value* spec = dev.find("DeviceSpec"); spec && spec->is_object())
    if (const json::Value* inst = spec->find("ObjectId")) row.instance = *inst;
  row.object_base = zone_objects(k).base;
  row.exists = true;
  row.old_room = room_name(former_room);
  row.old_name = former_name;

  if (load) {
    const int64_t load_id = strict_int(load->find("ID")).value_or(json::int_key(*lkey).value_or(0));
    row.load_id = load_id;
    // The fresh name is drawn only here, once the load is known to exist.
    if (fresh) new_name = next_room_name(rn, plan_in_room_[rn], seen_, taken_);
    if (new_name) {
      taken_.insert(*new_name);
      // The name is written to device, load and registry entry together, so all three agree.
      if (*new_name != former_name) {
        dev.as_object().set("name", *new_name);
        load->as_object().set("name", *new_name);
        if (json::Value* entry = registry().find(int_text(dev_id)); entry && entry->is_object())
          entry->as_object().set("name", *new_name);
      }
    }
    // A move sets the load's room, the device's own room only when it holds an integer, and moves
    // the load in the locations.
    if (moved) {
      load->as_object().set("assignedRoomID", room);
      if (json::Value* own = dev.find("assignedRoomID"); own && own->is_int()) *own = json::Value(room);
      locs_->move(load_id, former_room, room);
    }
    row.moved = moved;
    row.renamed = new_name && *new_name != former_name;
    row.name = new_name ? *new_name : former_name;
  } else {
    row.moved = false;
    row.name = former_name;
  }
  out_.plan.push_back(std::move(row));
}

// Starts from the template's registry entry, or an empty object, and gives every nested object a
// fresh `$id` from the shared allocator, skipping ids Devices.cfg already holds.
json::Value Planner::registry_entry(int64_t dev_id, const std::string& name) {
  json::Value entry = tpl_.device_entry.is_object() ? tpl_.device_entry : json::Value::object();
  // Devices.cfg has a numbering of its own, usually far above this counter's
  // start: every id drawn here passes over the ids that document holds.
  const std::string root_id = alloc_->next_avoiding(registry_ids_);
  IdMap idmap;
  // Maps the template root's old `$id` to the new one so fix_refs rewrites references to the root
  // as well.
  if (const json::Value* old = entry.find("$id"); old && old->is_string()) idmap[std::string(old->as_string())] = root_id;
  for (auto& m : entry.as_object())
    if (m.key() != "$id" && (m.value.is_object() || m.value.is_array())) reid(m.value, *alloc_, idmap, &registry_ids_);
  fix_refs(entry, idmap);

  auto& e = entry.as_object();
  e.set("$id", root_id);
  // `$type` and `baseModel` are kept when the template has them; ID, name, parent and gateway are
  // always overwritten.
  if (str_member(entry, "$type").empty()) e.set("$type", REGISTRY_TYPE);
  e.set("ID", dev_id);
  e.set("name", name);
  e.set("parentDeviceID", BACNET_GATEWAY);
  if (str_member(entry, "baseModel").empty()) e.set("baseModel", controller::THERMOSTAT_MODEL);
  e.set("gatewayID", BACNET_GATEWAY);
  // Protocol 2 and communication id -1 are defaults only; values the template carries stay.
  if (!e.contains("communicationProtocol")) e.set("communicationProtocol", 2);
  if (!e.contains("communicationID")) e.set("communicationID", -1);
  return entry;
}

// Creates the gateway entry and its ChildDeviceIds list when absent or null; when either holds
// some other type, nothing is added.
void Planner::add_gateway_child(int64_t dev_id) {
  json::Value& gws = *out_.system.find("gateways");
  json::Value* gw = gws.find(BACNET_GATEWAY_KEY);
  if (!gw) gw = &gws.as_object().set(BACNET_GATEWAY_KEY, json::Value::object());
  if (gw->is_null()) *gw = json::Value::object();
  if (!gw->is_object()) return;
  json::Value* kids = gw->find("ChildDeviceIds");
  if (!kids) kids = &gw->as_object().set("ChildDeviceIds", json::Value::array());
  if (kids->is_null()) *kids = json::Value::array();
  if (!kids->is_array()) return;
  if (!gateway_children_) {
    gateway_children_.emplace();
    for (const auto& v : kids->as_array())
      if (v.is_int()) gateway_children_->insert(v.as_int());
  }
  // Appends only ids not yet listed, so a device is never listed twice.
  if (gateway_children_->insert(dev_id).second) kids->as_array().push_back(json::Value(dev_id));
}

void Planner::plan_new(int64_t k, int64_t room, const std::string& rn, const std::string& wanted) {
  // Continues after the highest index seen in the room: with "Hall-2" already there, the next new
  // zone takes index 3.
  const int64_t idx = ++seen_[rn];
  std::string name = make_name(rn, idx, plan_in_room_[rn] + loads_in_room_[rn]);
  if (!prefix_.empty()) {
    char num[32];
    // A prefix replaces the room-based name, e.g. prefix "AC" at zone 3 gives "AC03"; seen_ still
    // advanced above.
    std::snprintf(num, sizeof num, "%02lld", static_cast<long long>(k));
    name = prefix_ + num;
  }
  // An operator name is used even when already taken, with a warning; only a free name is added to
  // taken_.
  if (!wanted.empty()) {
    if (taken_.count(wanted))
      warnings_.push_back(common::Message("native.name_taken", {{"zone", k}, {"name", wanted}}));
    else
      taken_.insert(wanted);
    name = wanted;
  } else {
    taken_.insert(name);
  }

  // Device and load take a pair of global ids.
  auto [dev_id, load_id] = gids_->take_pair();
  // The template's own offsets apply, falling back to CAP_OFFSET when it has none.
  BuiltZone z = build(k, dev_id, load_id, room, name, tpl_.device, tpl_.load, *alloc_, tpl_.offsets());
  if (priority_) (*z.device.find("DeviceSpec"))["Priority"] = *priority_;

  NativePlanRow row;
  row.zone = k;
  row.room_id = room;
  row.room_name = rn;
  row.name = name;
  row.dev_id = dev_id;
  row.load_id = load_id;
  if (const json::Value* inst = z.device.find("DeviceSpec")->find("ObjectId")) row.instance = *inst;
  row.object_base = z.base;
  // A new zone has no former room, so old_room repeats the target room.
  row.old_room = rn;

  // New records go in under their decimal ids, then the registry entry, gateway child and location
  // follow.
  climate_dict("devices").as_object().set(int_text(dev_id), std::move(z.device));
  climate_dict("loads").as_object().set(int_text(load_id), std::move(z.load));
  registry().as_object().set(int_text(dev_id), registry_entry(dev_id, name));
  add_gateway_child(dev_id);
  locs_->add_to_first(room, load_id);
  ++out_.added;
  out_.plan.push_back(std::move(row));
}

// Renames a planned zone's device, load and registry entry and keeps name_count_ in step; returns
// the load's trimmed name before the change, or empty.
std::string Planner::put_name(NativePlanRow& row, const std::string& name) {
  // old_name is kept from the first rename, so a zone renamed twice still shows its name before
  // the plan.
  if (row.old_name.empty()) row.old_name = row.name;
  row.name = name;
  row.renamed = true;
  const std::string dkey = int_text(row.dev_id);
  if (json::Value* dev = climate_dict("devices").find(dkey); dev && dev->is_object()) dev->as_object().set("name", name);
  std::string before;
  if (row.load_id) {
    if (auto it = load_by_id_.find(*row.load_id); it != load_by_id_.end()) {
      json::Value& load = *climate_dict("loads").find(it->second);
      before = trim(str_member(load, "name"));
      load.as_object().set("name", name);
      if (!before.empty()) --name_count_[before];
      if (std::string t = trim(name); !t.empty()) ++name_count_[t];
    }
  }
  if (json::Value* entry = registry().find(dkey); entry && entry->is_object()) entry->as_object().set("name", name);
  return before;
}

// Renames, in each room whose zones changed, the zones without a kept name so their positional
// names run from 1 without clashing.
void Planner::renumber() {
  // Indexed only now, after step 7 has added and renamed loads.
  json::for_each_record(&climate_dict("loads"), [&](std::string_view key, const json::Value& load) {
    if (auto id = strict_int(load.find("ID"))) load_by_id_.try_emplace(*id, key);
    if (std::string t = trim(str_member(load, "name")); !t.empty()) ++name_count_[t];
  });

  // Rooms are taken in the order their first row appears, which is zone order.
  std::vector<std::pair<int64_t, std::vector<size_t>>> groups;  // rooms in order of their first row
  std::unordered_map<int64_t, size_t> group_of;
  for (size_t i = 0; i < out_.plan.size(); ++i) {
    int64_t rid = out_.plan[i].room_id;
    auto [it, fresh] = group_of.try_emplace(rid, groups.size());
    if (fresh) groups.push_back({rid, {}});
    groups[it->second].second.push_back(i);
  }

  for (auto& [rid, rows] : groups) {
    std::set<int64_t> now;
    for (size_t i : rows) now.insert(out_.plan[i].zone);
    auto b = before_.find(rid);
    // A room that held exactly these zones before is skipped; a room with no earlier zones is
    // always renumbered.
    if (b != before_.end() ? b->second == now : now.empty()) continue;

    auto rn_it = room_names_.find(rid);
    const std::string rn = rn_it != room_names_.end() ? rn_it->second : int_text(rid);
    const int64_t total = static_cast<int64_t>(rows.size());

    // Every name that stays in this room or is held elsewhere is collected
    // before numbering, so no positional name handed out here can equal one.
    std::vector<bool> keep(rows.size());
    std::unordered_set<std::string> used_here;
    std::unordered_map<std::string, int64_t> renumbered_names;  // current names of the zones numbered here
    for (size_t j = 0; j < rows.size(); ++j) {
      const NativePlanRow& row = out_.plan[rows[j]];
      // Kept are existing zones the operator named and any name that is not positional for this
      // room, i.e. name_index returns 0.
      keep[j] = (row.exists && explicit_.count(row.zone)) || (!row.name.empty() && name_index(row.name, rn) == 0);
      if (keep[j]) {
        used_here.insert(trim(row.name));
      } else if (row.load_id && load_by_id_.count(*row.load_id)) {
        const json::Value& load = *climate_dict("loads").find(load_by_id_.at(*row.load_id));
        if (std::string t = trim(str_member(load, "name")); !t.empty()) ++renumbered_names[t];
      }
    }
    // A candidate is taken if used here or held by more loads than the rows being renumbered:
    // name_count_ 1 for "Hall-2" with that load renumbered here gives 1 - 1 = 0, so it is free.
    auto used = [&](const std::string& c) {
      if (used_here.count(c)) return true;
      auto g = name_count_.find(c);
      if (g == name_count_.end()) return false;
      auto l = renumbered_names.find(c);
      return g->second - (l == renumbered_names.end() ? 0 : l->second) > 0;
    };

    int64_t counter = 0;
    for (size_t j = 0; j < rows.size(); ++j) {
      if (keep[j]) continue;
      NativePlanRow& row = out_.plan[rows[j]];
      std::string cand = make_name(rn, ++counter, total);
      // For a single-zone room the retries take the form room name, dash, counter, e.g. "Hall-2".
      while (used(cand)) {
        ++counter;
        cand = total == 1 ? rn + "-" + int_text(counter) : make_name(rn, counter, total);
      }
      used_here.insert(cand);
      // Only a changed name is written; the tallies then follow so later candidates see it.
      if (cand != row.name) {
        std::string before = put_name(row, cand);
        if (!before.empty()) --renumbered_names[before];
        ++renumbered_names[cand];
      }
    }
  }
}

// The numbered steps must run in this order: each reads maps the earlier ones fill.
NativePlan Planner::run() {
  // 1. Working copies with the dictionaries the plan fills.
  for (std::string_view key : {"devices", "loads", "rooms"}) ensure_dict(out_.climate, key);
  ensure_dict(out_.devices, "devices");
  ensure_dict(out_.system, "gateways");

  check_gateway();           // 2
  choose_room_template();    // 3
  validate_rooms();          // 4
  find_existing_zones();     // 5
  start_counters();          // 6
  // Built after start_counters, which has no use for it.
  locs_.emplace(out_.locations);

  // 7. Zones in order.
  for (int64_t k = 1; k <= zones_; ++k) {
    const int64_t room = assign_[static_cast<size_t>(k - 1)];
    const std::string& rn = room_names_.at(room);
    // Operator names are trimmed; zones beyond the list get none.
    const std::string wanted = static_cast<size_t>(k) <= names_.size() ? trim(names_[static_cast<size_t>(k - 1)]) : "";
    if (existing_.count(k))
      plan_existing(k, room, rn, wanted);
    else
      plan_new(k, room, rn, wanted);
  }
  // Applies the location changes gathered during the zone loop.
  locs_->finish();

  renumber();  // 8

  // 10. Finishing.
  for (const auto& row : out_.plan)
    if (row.exists && (row.moved || row.renamed)) ++out_.changed;
  // Rooms are added from the chosen room template, or with none when no template was found, using
  // the same allocator.
  out_.rooms_info = ensure_rooms(out_.climate, room_tpl_.is_null() ? nullptr : &room_tpl_, *alloc_);
  // The cursor points past the last id handed out, so one less is the largest.
  out_.system.as_object().set("LargestDistributedGlobalId", gids_->next() - 1);
  // Planning warnings come first, selfcheck findings after them.
  out_.problems = std::move(warnings_);
  for (auto& finding : selfcheck(out_.climate)) out_.problems.push_back(std::move(finding));
  std::unordered_set<int64_t> zones;
  // Total distinct positive zones on the processor after the plan, including zones above the
  // planned count.
  json::for_each_record(&climate_dict("devices"), [&](std::string_view, const json::Value& dev) {
    if (auto z = zone_number(dev)) zones.insert(*z);
  });
  out_.total = static_cast<int64_t>(zones.size());
  return std::move(out_);
}

// Refused before the documents are copied: beyond this count the zones'
// object numbers no longer fit a BACnet instance.
void check_zone_count(int64_t zones) {
  // Only an upper bound is checked; a count of zero plans nothing and needs an empty assignment.
  if (zones > controller::MAX_ZONES) throw PlanError(controller::too_many_zones(int_text(zones)));
}

}  // namespace

// Copies the documents, so the caller's stay unchanged.
NativePlan plan_native(const json::Value& docs, int64_t zones, const std::vector<int64_t>& assign,
                       const NativeTemplate& tpl, std::string_view prefix, std::optional<int64_t> priority,
                       const std::vector<std::string>& names, std::optional<int64_t> climate_max_id) {
  check_zone_count(zones);
  return Planner(json::Value(docs), zones, assign, tpl, prefix, priority, names, climate_max_id).run();
}

// Takes the caller's documents without copying them.
NativePlan plan_native(json::Value&& docs, int64_t zones, const std::vector<int64_t>& assign,
                       const NativeTemplate& tpl, std::string_view prefix, std::optional<int64_t> priority,
                       const std::vector<std::string>& names, std::optional<int64_t> climate_max_id) {
  check_zone_count(zones);
  return Planner(std::move(docs), zones, assign, tpl, prefix, priority, names, climate_max_id).run();
}

// A zone without a load writes null for load_id; keys follow the row's field order.
json::Value row_to_json(const NativePlanRow& row) {
  return json::Object{
      {"zone", row.zone},
      {"room_id", row.room_id},
      {"room_name", row.room_name},
      {"name", row.name},
      {"dev_id", row.dev_id},
      {"load_id", row.load_id ? json::Value(*row.load_id) : json::Value()},
      {"instance", row.instance},
      {"object_base", row.object_base},
      {"exists", row.exists},
      {"moved", row.moved},
      {"renamed", row.renamed},
      {"old_room", row.old_room},
      {"old_name", row.old_name},
  };
}

}  // namespace klimora::native_build
