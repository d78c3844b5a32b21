/*
 * Checks the documents produced by a clone against the plan and against each other, returning one
 * English text per problem; an empty list means they passed. validate_output runs numbered checks
 * over ClimateSystem.cfg devices, loads and rooms, the Devices.cfg registry and Locations.json.
 * gate puts the reference checks of all three documents first. Entries from unordered maps are
 * sorted by id before reporting, so messages come in id order.
 */
#include "climate_bulk_add/validate.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "climate_bulk_add/clone.h"
#include "climate_bulk_add/shown.h"
#include "controller/zone_lookup.h"
#include "json/graph.h"

namespace klimora::climate_bulk_add {

namespace {

using IdSet = std::unordered_set<int64_t>;

// Ids of the entries in ascending order.
std::vector<int64_t> sorted_ids(const NumericEntries& entries) {
  std::vector<int64_t> ids;
  ids.reserve(entries.size());
  for (const auto& e : entries) ids.push_back(e.first);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Ascending ids of `a` that are not in `b`.
std::vector<int64_t> minus(const std::vector<int64_t>& a, const IdSet& b) {
  std::vector<int64_t> out;
  for (int64_t x : a)
    if (!b.count(x)) out.push_back(x);
  // Sorting and removing duplicates lists an id repeated in a once.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Compares both ways: present {1,2,3} against planned {2,3,4} gives left over [1] and missing [4];
// the message states the present count against zones, not planned.size().
void against_plan(std::vector<std::string>& problems, std::string_view what, const NumericEntries& present,
                  const std::vector<int64_t>& planned, int64_t zones) {
  const std::vector<int64_t> have = sorted_ids(present);
  const IdSet have_set(have.begin(), have.end()), planned_set(planned.begin(), planned.end());
  const auto left_over = minus(have, planned_set);
  const auto missing = minus(planned, have_set);
  if (left_over.empty() && missing.empty()) return;
  problems.push_back("ClimateSystem.cfg " + std::string(what) + " do not match the plan: " +
                     std::to_string(present.size()) + " present, " + std::to_string(zones) + " planned; left over " +
                     id_list(left_over) + ", missing " + id_list(missing));
}

}  // namespace

std::vector<std::string> validate_output(const json::Value& climate, const json::Value& devices,
                                         const json::Value& locations, int64_t zones,
                                         const std::vector<PlanRow>& plan) {
  const NumericEntries c_devices = _numeric(climate, "devices");
  const NumericEntries c_loads = _numeric(climate, "loads");
  const NumericEntries c_rooms = _numeric(climate, "rooms");
  std::vector<int64_t> planned_devices, planned_loads;
  for (const auto& r : plan) {
    planned_devices.push_back(r.dev_id);
    planned_loads.push_back(r.load_id);
  }
  const NumericEntries registry = _numeric(devices, "devices");
  IdSet registry_ids, registry_tstats;
  for (const auto& [id, rec] : registry) {
    registry_ids.insert(id);
    if (controller::is_thermostat(*rec)) registry_tstats.insert(id);
  }
  // Copied and sorted so checks 3 and 6 walk the devices, and report them, in ascending id.
  std::vector<std::pair<int64_t, const json::Value*>> devices_by_id(c_devices.begin(), c_devices.end());
  std::sort(devices_by_id.begin(), devices_by_id.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::vector<std::string> problems;

  // 1, 2. Devices and loads against the plan.
  against_plan(problems, "devices", c_devices, planned_devices, zones);
  against_plan(problems, "loads", c_loads, planned_loads, zones);

  // 3. One load per device.
  std::unordered_map<int64_t, size_t> loads_of;
  for (const auto& [id, load] : c_loads)
    if (const json::Value* p = load->find("parentDeviceID"); p && p->is_int()) ++loads_of[p->as_int()];
  for (const auto& [id, dev] : devices_by_id) {
    // A device with no load or with two or more loads is reported.
    const size_t n = loads_of.count(id) ? loads_of.at(id) : 0;
    if (n != 1)
      problems.push_back("device " + std::to_string(id) + " has " + std::to_string(n) +
                         " climate loads (must be exactly one)");
  }

  // 4. Registry thermostats against climate devices.
  {
    const std::vector<int64_t> climate_ids = sorted_ids(c_devices);
    const IdSet climate_set(climate_ids.begin(), climate_ids.end());
    // minus sorts its result, so the order of the unordered set does not reach the message.
    const auto only_registry = minus(std::vector<int64_t>(registry_tstats.begin(), registry_tstats.end()), climate_set);
    const auto only_climate = minus(climate_ids, registry_tstats);
    if (!only_registry.empty() || !only_climate.empty())
      problems.push_back("Devices.cfg and ClimateSystem.cfg disagree on the thermostat set: only in Devices.cfg " +
                         id_list(only_registry) + ", only in ClimateSystem.cfg " + id_list(only_climate));
  }

  // 5. New load ids against every registry id.
  for (int64_t load : planned_loads)
    if (registry_ids.count(load))
      problems.push_back("load id " + std::to_string(load) + " collides with a device id in Devices.cfg");

  // 6. Device instances and object numbers.
  struct Claim {
    // The instance number, the device that claimed it first, and a later device claiming it again.
    int64_t instance, owner, device;
  };
  std::vector<Claim> claims;
  std::unordered_map<int64_t, int64_t> instance_owner, object_owner;
  std::set<std::pair<int64_t, int64_t>> pairs;
  for (const auto& [id, dev] : devices_by_id) {
    const json::Value* spec = dev->find("DeviceSpec");
    const json::Value* instance = spec ? spec->find("ObjectId") : nullptr;
    if (!instance || !instance->is_int()) {
      problems.push_back("device " + std::to_string(id) + " has no BACnet device instance number");
      continue;
    }
    // Devices are walked in ascending id, so the lowest id owns an instance and each later claim
    // is recorded.
    auto [it, first] = instance_owner.emplace(instance->as_int(), id);
    if (!first) claims.push_back({instance->as_int(), it->second, id});
    json::for_each_item(spec->find("Capabilities"), [&](std::string_view, const json::Value& cap) {
      const json::Value* obj = cap.find("ObjectId");
      if (!obj || !obj->is_int()) return;
      auto [o, fresh] = object_owner.emplace(obj->as_int(), id);
      // Pairs go into a std::set as (lower, higher), so each pair is reported once and in order; a
      // device repeating one of its own objects is not a pair.
      if (!fresh && o->second != id) pairs.emplace(std::min(o->second, id), std::max(o->second, id));
    });
  }

  // 7. Either one shared instance or one per zone, never a mix.
  if (!claims.empty() && instance_owner.size() > 1) {
    // At most five claims are listed, then one line counts the rest.
    for (size_t i = 0; i < claims.size() && i < 5; ++i)
      problems.push_back("BACnet device instance " + std::to_string(claims[i].instance) + " is claimed by both " +
                         std::to_string(claims[i].owner) + " and " + std::to_string(claims[i].device) +
                         " -- either every zone shares 6688 or every zone has its own");
    if (claims.size() > 5)
      problems.push_back("... and " + std::to_string(claims.size() - 5) + " more duplicated BACnet device instances");
  }

  // 8. No two devices on the same objects.
  {
    size_t k = 0;
    for (const auto& [lo, hi] : pairs) {
      // Stops after five pairs.
      if (k++ == 5) break;
      problems.push_back("devices " + std::to_string(lo) + " and " + std::to_string(hi) +
                         " map the same BACnet objects -- one zone would drive the other's registers");
    }
    if (pairs.size() > 5)
      problems.push_back("... and " + std::to_string(pairs.size() - 5) + " more device pairs sharing BACnet objects");
  }

  // 9. Every load in a climate room that lists it.
  std::unordered_map<int64_t, const json::Value*> room_by_id(c_rooms.begin(), c_rooms.end());
  std::unordered_map<int64_t, const json::Value*> load_by_id(c_loads.begin(), c_loads.end());
  std::vector<std::pair<int64_t, const json::Value*>> loads_by_id(c_loads.begin(), c_loads.end());
  std::sort(loads_by_id.begin(), loads_by_id.end(), [](auto& a, auto& b) { return a.first < b.first; });
  for (const auto& [id, load] : loads_by_id) {
    const json::Value* room = load->find("assignedRoomID");
    const std::string room_text = shown(room);
    // A missing, non-integer or unknown room id all give this message; shown writes a missing
    // value as None.
    if (!room || !room->is_int() || !room_by_id.count(room->as_int())) {
      problems.push_back("load " + std::to_string(id) + " is assigned to room " + room_text +
                         ", which has no climate room record");
      continue;
    }
    const json::Value* loads = room_by_id.at(room->as_int())->find("loads");
    // The room's loads map is keyed by the load id in decimal.
    if (!loads || !loads->find(std::to_string(id)))
      problems.push_back("load " + std::to_string(id) + " says room " + room_text + " but rooms[" + room_text +
                         "].loads has no entry for it");
  }

  // 10. Every room entry on a real load, by that load's $id.
  for (const auto& [rid, room] : c_rooms) {
    const json::Value* loads = room->find("loads");
    if (!loads || !loads->is_object()) continue;
    for (const auto& m : loads->as_object()) {
      // '$' keys are metadata, and keys that are not integers are skipped.
      if (!m.key().empty() && m.key()[0] == '$') continue;
      auto lid = json::int_key(m.key());
      if (!lid) continue;
      auto it = load_by_id.find(*lid);
      if (it == load_by_id.end()) {
        problems.push_back("rooms[" + std::to_string(rid) + "].loads points at load " + std::string(m.key()) +
                           ", which does not exist");
        continue;
      }
      const json::Value* ref = m.value.find("$ref");
      // An entry without $ref is not checked further; with one, it must equal the load's $id, and
      // a missing $id is reported as None.
      if (!ref) continue;
      const json::Value* want = it->second->find("$id");
      if (!want || !(*ref == *want))
        problems.push_back("rooms[" + std::to_string(rid) + "].loads[" + std::string(m.key()) + "] references $id " +
                           shown(ref) + ", expected " + shown(want));
    }
  }

  // 11. Every new load in exactly one location.
  const IdSet planned_set(planned_loads.begin(), planned_loads.end());
  std::unordered_map<int64_t, std::vector<std::string>> containers;
  if (const json::Value* locs = locations.find("Locations"); locs && locs->is_array()) {
    for (const auto& loc : locs->as_array()) {
      if (!loc.is_object()) continue;
      const json::Value* c = loc.find("ContainedRegistryIds");
      if (!c || !c->is_array()) continue;
      IdSet here;  // a location that lists a load twice is still one location
      for (const auto& x : c->as_array())
        if (x.is_int() && planned_set.count(x.as_int()) && here.insert(x.as_int()).second)
          containers[x.as_int()].push_back(shown_in_list(loc.find("RegistryId")));
    }
  }
  for (int64_t load : planned_loads) {
    const auto it = containers.find(load);
    // A load found in no location has zero places, and the message shows "[]".
    const std::vector<std::string> where = it == containers.end() ? std::vector<std::string>{} : it->second;
    if (where.size() != 1)
      problems.push_back("load " + std::to_string(load) + " is listed in " + std::to_string(where.size()) +
                         " locations of Locations.json (must be 1): " + bracketed(where));
  }
  return problems;
}

// The reference checks of each document come first, then validate_output's findings, in that
// order.
std::vector<std::string> gate(const Documents& docs, int64_t zones, const std::vector<PlanRow>& plan) {
  std::vector<std::string> problems = check_references(docs.climate, "ClimateSystem.cfg");
  for (auto& p : check_references(docs.devices, "Devices.cfg")) problems.push_back(std::move(p));
  for (auto& p : check_references(docs.locations, "Locations.json")) problems.push_back(std::move(p));
  for (auto& p : validate_output(docs.climate, docs.devices, docs.locations, zones, plan))
    problems.push_back(std::move(p));
  return problems;
}

}  // namespace klimora::climate_bulk_add
