// The output check: the three generated documents against the plan, before
// anything is written. Each text names one condition under which the
// platform has dropped a whole configuration at start (and silently fallen
// back to its last-known-good copy); an empty result means the documents may
// be written. It never changes anything and never fails on content. Kept
// apart from the planner's selfcheck: these checks hold the documents to the
// clone plan and to the one-batch rule, which the planner does not have.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "climate_bulk_add/build.h"
#include "json/value.h"

namespace klimora::climate_bulk_add {

std::vector<std::string> validate_output(const json::Value& climate, const json::Value& devices,
                                         const json::Value& locations, int64_t zones,
                                         const std::vector<PlanRow>& plan);

// The whole gate: the reference checks of the three documents, then
// validate_output, their texts in that order.
std::vector<std::string> gate(const Documents& docs, int64_t zones, const std::vector<PlanRow>& plan);

}  // namespace klimora::climate_bulk_add
