// How many zones one processor can hold, and the operator's refusals for a
// zone count outside 1..MAX_ZONES. Header only and free of any I/O, so the
// planner, the clone engine and every front end refuse with the same words
// and can check a count before anything is read, copied or allocated for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/message.h"

namespace klimora::controller {

// Zone n owns the BACnet objects 10000 + 100·n + 1 to + 7, and a BACnet
// object instance has 22 bits: 0..4194303, of which 4194303 means "no
// instance", so the last object of a zone must stay at or below 4194302.
// 10000 + 100·n + 7 <= 4194302 gives n <= 41842.95: zone 41842 ends at
// 4194207, zone 41843 would end at 4194307, beyond even 4194303.
inline constexpr int64_t MAX_ZONES = 41842;

// The refusal of a count below 1, shared by every front end.
inline common::Message zones_not_positive() { return common::Message("controller.zones_not_positive"); }

// The refusal of a count above MAX_ZONES; `typed` is the count as the
// operator gave it, so a number too large for 64 bits reads as typed.
inline common::Message too_many_zones(std::string_view typed) {
  return common::Message("controller.too_many_zones", {{"typed", typed}, {"max", MAX_ZONES}});
}

// The refusal for a zone count outside 1..MAX_ZONES, or nothing.
inline std::optional<common::Message> zone_count_refusal(int64_t zones) {
  if (zones < 1) return zones_not_positive();
  if (zones > MAX_ZONES) return too_many_zones(std::to_string(zones));
  return std::nullopt;
}

}  // namespace klimora::controller
