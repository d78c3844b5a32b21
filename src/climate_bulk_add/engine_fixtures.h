// Documents for the clone engine's tests: the shipped thermostat template and
// the simulator's sample processors, read from the source tree.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "climate_bulk_add/build.h"
#include "json/value.h"

namespace klimora::climate_bulk_add::testing {

json::Value parse(std::string_view text);
std::string source_dir();
// The three files of a directory (ClimateSystem.cfg, Devices.cfg, Locations.json).
Documents read_documents(const std::string& dir);
Documents shipped_template();
Documents sample(std::string_view name);  // "home" or "empty"
// The operator message of the ExitRequest the call raises; "(no refusal)"
// when it returns.
std::string refusal(const std::function<void()>& f);
// Shorthands into a document: an id-keyed map's entry.
const json::Value& entry(const json::Value& doc, std::string_view map, long long id);

}  // namespace klimora::climate_bulk_add::testing
