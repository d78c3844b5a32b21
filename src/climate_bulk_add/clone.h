// The reference structure of the platform's documents as the clone engine
// uses it: the highest `$id`, a counter that issues new ones, the deep clone
// that gives a copy its own identifiers, the reference check every generated
// document passes before a write, the integer-keyed view of the id-keyed maps,
// and where the thermostat to clone sits in a captured template.
//
// Nothing here changes its input (`clone` only advances the counter it is
// given), and nothing here does any I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/graph.h"
#include "json/value.h"

namespace klimora::climate_bulk_add {

// The largest integer written as an all-digit `$id` text anywhere in the value
// ("007" counts as 7); 0 when there is none. The walk is the planner's own.
using json::max_id;

// Issues the `$id` texts start + 1, start + 2, ... of one document.
class IdAlloc {
 public:
  explicit IdAlloc(int64_t start) : last_(start) {}
  // The next `$id` as text; refuses (ExitRequest) past the largest 64-bit
  // number, which a document with a 20-digit `$id` already holds.
  std::string next();
  int64_t last() const noexcept { return last_; }

 private:
  int64_t last_;
};

// An independent deep copy whose `$id`s are fresh from the counter, handed out
// in pre-order (an object before the objects inside it, earlier siblings
// first), and whose `$ref`s to objects inside the subtree point at the copies.
// A `$ref` to anything outside the subtree keeps its value.
json::Value clone(const json::Value& subtree, IdAlloc& ids);

// Zero, one or two problem texts: "<label>: duplicate $id [...]" and
// "<label>: dangling $ref [...]", each listing the first five values in text order.
std::vector<std::string> check_references(const json::Value& doc, std::string_view label);

// The entries of an id-keyed map member in stored order: members named by a
// decimal integer (optional sign) whose value is an object; `$` metadata and
// everything else skipped. A repeated id keeps its first position and its
// last entry. An absent or null member gives nothing.
using NumericEntries = std::vector<std::pair<int64_t, const json::Value*>>;
NumericEntries _numeric(const json::Value& doc, std::string_view member);

// A member of an id-keyed map: its name and value, or nothing.
struct Entry {
  std::string key;
  const json::Value* value = nullptr;
  explicit operator bool() const noexcept { return value != nullptr; }
};

// The first device of a ClimateSystem.cfg, whatever kind of device it is.
Entry first_thermostat(const json::Value& climate);
// The first load of a ClimateSystem.cfg whose parentDeviceID equals the id.
Entry load_of(const json::Value& climate, const json::Value& device_id);

}  // namespace klimora::climate_bulk_add
