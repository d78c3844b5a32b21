// Small processors and templates for the planner's tests, written out as the
// platform writes them so that a failing case shows the documents it used.
#pragma once

#include <string>
#include <string_view>

#include "json/value.h"
#include "native_build/native_template.h"
#include "native_build/plan.h"

namespace klimora::native_build::testing {

json::Value parse(std::string_view text);
std::string dump(const json::Value& v);

// A processor with the BACnet gateway, climate room 5 (客厅) and locations
// 5 客厅, 8 书房, 9 卧室 and 1001 全屋; no thermostats yet.
json::Value small_docs();
// The four documents keyed by file name.
json::Value docs_of(const json::Value& climate, const json::Value& devices, const json::Value& system,
                    const json::Value& locations);
// A plan's result as the documents of the next plan.
json::Value docs_from(const NativePlan& plan);
// A thermostat template with all ten points bound to zone 1, a registry entry
// and a room template.
NativeTemplate small_template();
// The shipped template and the sample processor "home", from the source tree.
NativeTemplate shipped_template();
json::Value sample_docs(std::string_view sample);

// Device, load and registry entry of the zone's row in a plan.
const json::Value& device_of(const NativePlan& plan, int64_t zone);
const json::Value& load_of(const NativePlan& plan, int64_t zone);
const json::Value& entry_of(const NativePlan& plan, int64_t zone);
// The ContainedRegistryIds of the first location with that id, as text.
std::string contained(const json::Value& locations, int64_t rid);

}  // namespace klimora::native_build::testing
