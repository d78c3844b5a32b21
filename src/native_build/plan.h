// The native plan: from the processor's four documents, N, one room per zone
// and a template, new versions of the four documents in which zones 1..N all
// exist as native BACnet thermostats in their rooms, with one row per zone
// and the problems found. Existing zones are recognised by their object
// numbers and reused (moved and renamed, never built again). The plan works
// on copies: it never changes its inputs, does no I/O and keeps nothing
// between calls, so two plans over the same documents give the same bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "native_build/native_template.h"
#include "native_build/plan_error.h"
#include "native_build/problem.h"
#include "native_build/room_naming.h"

namespace klimora::native_build {

struct NativePlanRow {
  int64_t zone = 0;
  int64_t room_id = 0;            // the zone's room after the plan
  std::string room_name;          // that room's name
  std::string name;               // the zone's name after the plan
  int64_t dev_id = 0;             // the device's `ID`
  std::optional<int64_t> load_id; // the load's `ID`; absent when an existing zone's load was not found
  json::Value instance;           // the device's DeviceSpec.ObjectId (BACnet device instance)
  int64_t object_base = 0;        // 10000 + 100 * zone + 1
  bool exists = false;            // the zone was on the processor already
  bool moved = false;             // an existing zone changed room
  bool renamed = false;           // the zone's name changed in this plan
  std::string old_room;           // name of the room it was in (new zone: its room's name)
  std::string old_name;           // its name before the plan (new zone: empty, or the provisional name)
};

struct NativePlan {
  json::Value climate;    // the new ClimateSystem.cfg
  json::Value devices;    // the new Devices.cfg
  json::Value system;     // the new SystemConfig.cfg
  json::Value locations;  // the new Locations.json
  std::vector<NativePlanRow> plan;  // zones 1..N in order
  int64_t added = 0;      // zones built in this plan
  int64_t changed = 0;    // existing zones moved or renamed
  int64_t total = 0;      // distinct zone numbers among all climate devices afterwards
  RoomsInfo rooms_info;
  std::vector<Problem> problems;  // not empty: do not write
};

// `docs`: an object keyed "ClimateSystem.cfg", "Devices.cfg",
// "SystemConfig.cfg", "Locations.json". `assign`: the room of zone k at k-1.
// `prefix`: when not empty, new zones are named prefix + two-digit zone.
// `priority`: written to each new zone's DeviceSpec.Priority when given.
// `names`: a wanted name per zone (trimmed; empty or missing means automatic).
// Raises PlanError when `assign` does not hold N rooms or names a room that
// Locations.json lacks, when N is above controller::MAX_ZONES, and for a
// template that cannot be built from;
// everything else that makes the result unfit to write is in `problems`.
// `climate_max_id`: json::max_id of the ClimateSystem.cfg in `docs` when the
// caller knows it (the reader learns it, json::ReadFacts); without it the
// plan walks the document for it. A wrong number numbers new objects wrongly.
NativePlan plan_native(const json::Value& docs, int64_t zones, const std::vector<int64_t>& assign,
                       const NativeTemplate& tpl, std::string_view prefix = {},
                       std::optional<int64_t> priority = std::nullopt, const std::vector<std::string>& names = {},
                       std::optional<int64_t> climate_max_id = std::nullopt);
// The same over documents the caller hands over (no copy is made of them).
NativePlan plan_native(json::Value&& docs, int64_t zones, const std::vector<int64_t>& assign,
                       const NativeTemplate& tpl, std::string_view prefix = {},
                       std::optional<int64_t> priority = std::nullopt, const std::vector<std::string>& names = {},
                       std::optional<int64_t> climate_max_id = std::nullopt);

// A row as the page and the command line read it (keys in table order).
json::Value row_to_json(const NativePlanRow& row);

}  // namespace klimora::native_build
