// The planner's check of its own ClimateSystem.cfg before anything may be
// written (duplicate object ids, dangling references, loads not linked into
// their room, loads left in loadsWithoutRooms), and the four texts to write.
// The check never fails and never changes the document: whatever it cannot
// make sense of is a finding.
#pragma once

#include <string>
#include <vector>

#include "json/value.h"
#include "native_build/problem.h"

namespace klimora::native_build {

struct NativePlan;

// The findings, empty when the document passes.
std::vector<Problem> selfcheck(const json::Value& climate);

struct PayloadFile {
  std::string name;  // "ClimateSystem.cfg", "Devices.cfg", "SystemConfig.cfg", "Locations.json"
  std::string text;  // the document in the platform's written form
};
// The plan's four documents in that order, serialised for writing.
std::vector<PayloadFile> payload_of(const NativePlan& plan);

}  // namespace klimora::native_build
