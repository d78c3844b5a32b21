// The clone engine's build: from a captured thermostat (its climate device,
// load and registry record) and the processor's ClimateSystem.cfg, Devices.cfg
// and Locations.json, new versions of those three documents holding N zones
// numbered the way the platform numbers them, replacing the previous batch of
// BACnet thermostats, and one plan row per zone.
//
// It only computes: no I/O, no clock, no terminal. Its refusals are
// ExitRequests raised before anything is returned; the documents it is given
// are never changed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "controller/paths.h"
#include "controller/zone_lookup.h"
#include "json/value.h"

namespace klimora::climate_bulk_add {

// Device ids start above this when the registry has none.
inline constexpr int64_t EMPTY_REGISTRY_BASE = 52220;
// Template object base when no capability of the template is bound.
inline constexpr int64_t DEFAULT_TEMPLATE_OBJECT_BASE = 10100;

// The three documents the engine works on (SystemConfig.cfg is never touched).
struct Documents {
  json::Value climate, devices, locations;
};

struct BuildOptions {
  std::optional<int64_t> dev_base;  // computed and stored back when absent
  int64_t dev_step = 6;
  int64_t obj_base = 6688;
  int64_t obj_step = 0;
  int64_t object_base = controller::ZONE_OBJECT_ORIGIN;  // zone n starts at base + 100·n + 1
  std::string name_prefix = "Bac";
  int64_t gateway = controller::BACNET_GATEWAY;
  int64_t priority = 8;
  std::optional<std::string> rooms;  // room specification
  std::optional<int64_t> room;       // one room for every zone
  std::string room_mode = "block";
};

struct PlanRow {
  int64_t n = 0;        // zone number from 1
  int64_t room_id = 0;  // RegistryId of its room
  std::string name;     // device and load name
  int64_t dev_id = 0;
  int64_t load_id = 0;  // dev_id + 1
  int64_t obj_id = 0;   // BACnet device instance
  int64_t first_obj = 0;
};

struct BuildResult {
  Documents docs;
  std::vector<PlanRow> plan;
};

BuildResult build(const Documents& tmpl, const Documents& live, int64_t zones, BuildOptions& opts);

class IdAlloc;
// The climate room record of a room, created with the given tags when
// `rooms` has none: `$id`, `$type`, `ID`, `loads` (with its own `$id` and
// `$type`) and an empty `scenes`.
json::Value& climate_room(json::Value& climate, int64_t room_id, IdAlloc& ids, const std::string& room_type,
                          const std::string& loads_type);

// The plan table; rooms are labelled "name(id)" when `names` has the room.
void print_plan(std::ostream& out, const std::vector<PlanRow>& plan, const std::map<int64_t, std::string>* names);

// "  <label padded to 22> <count> entries" for the member's non-`$` entries.
void summarise(std::ostream& out, std::string_view label, const json::Value& doc, std::string_view member);

}  // namespace klimora::climate_bulk_add
