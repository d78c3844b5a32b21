/*
 * Reads the operator's room lists. room_counts splits a specification into names and optional
 * counts. resolve_rooms maps ids or names to rooms taken from Locations.json through
 * location_rooms. room_types picks the type tags for a new climate room. Bad input raises
 * ExitRequest with a message that quotes the token at fault.
 */
#include "climate_bulk_add/rooms.h"

#include <algorithm>
#include <unordered_map>

#include "climate_bulk_add/shown.h"
#include "common/exit_request.h"
#include "common/text.h"
#include "controller/zone_count.h"
#include "controller/zone_lookup.h"

namespace klimora::climate_bulk_add {

namespace {

const std::string_view FULL_COMMA = "，";  // catalogue-exempt: a separator the operator types
const std::string_view FULL_COLON = "：";  // catalogue-exempt: a separator the operator types

// Accepts only what common::all_digits accepts, so a sign is refused; for example "052" gives 52,
// and a value past 64 bits gives none.
std::optional<int64_t> digits_value(std::string_view s) {
  if (!common::all_digits(s)) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    // Stops before multiplying whenever v*10+9 could pass INT64_MAX, so no step overflows.
    if (v > (INT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// "name=id", the form used in the not-found and ambiguous messages.
std::string room_label(const std::pair<int64_t, std::string>& r) { return r.second + "=" + std::to_string(r.first); }

}  // namespace

RoomCounts room_counts(std::string_view spec) {
  RoomCounts rc;
  std::vector<std::optional<int64_t>> counts;
  // Full-width commas become ASCII first so one split handles both; the tests show blank items
  // dropped and names trimmed.
  for (std::string& token : common::comma_items(common::replace_all(spec, FULL_COMMA, ","))) {
    // A token with neither colon is a bare name without a count.
    if (token.find(':') == std::string::npos && token.find(FULL_COLON) == std::string::npos) {
      rc.names.push_back(std::move(token));
      counts.push_back(std::nullopt);
      continue;
    }
    std::string t = common::replace_all(token, FULL_COLON, ":");
    // Splits at the last colon, so "a:b:0" gives the name "a:b" and the count 0.
    size_t colon = t.rfind(':');
    std::string name = common::trim(std::string_view(t).substr(0, colon));
    std::string count_text = common::trim(std::string_view(t).substr(colon + 1));
    auto count = digits_value(count_text);
    // Digits beyond 64 bits are a count, just far too many.
    if (!count && common::all_digits(count_text)) throw common::ExitRequest(controller::too_many_zones(count_text));
    // Also reached for "-1", since the minus sign is not a digit.
    if (!count) throw common::ExitRequest(common::Message("bulkadd.count_not_number", {{"token", quoted(t)}}));
    // ":6" names no room; left through, the counts would no longer line up
    // with the rooms they are meant for.
    if (name.empty()) throw common::ExitRequest(common::Message("bulkadd.room_name_empty", {{"token", quoted(t)}}));
    rc.names.push_back(std::move(name));
    counts.push_back(*count);
  }
  // Counts are all or none: "客厅:6,中庭" has one of two and is refused, while no counts at all leaves
  // rc.counts empty.
  const size_t with = static_cast<size_t>(std::count_if(counts.begin(), counts.end(), [](auto& c) { return c.has_value(); }));
  if (with == 0) return rc;
  if (with != counts.size()) throw common::ExitRequest(common::Message("bulkadd.counts_all_or_none"));
  rc.counts.emplace();
  for (auto& c : counts) rc.counts->push_back(*c);
  return rc;
}

std::vector<std::pair<int64_t, std::string>> location_rooms(const json::Value& locations) {
  std::vector<std::pair<int64_t, std::string>> out;
  // Maps each id to its index in out, so a repeated id overwrites the name in place and keeps its
  // first position.
  std::unordered_map<int64_t, size_t> at;
  for (const auto& room : controller::location_rooms_of(locations)) {
    std::string text = room.name.empty() ? std::to_string(room.id) : std::string(room.name);
    if (auto it = at.find(room.id); it != at.end()) {
      out[it->second].second = std::move(text);
    } else {
      at.emplace(room.id, out.size());
      out.emplace_back(room.id, std::move(text));
    }
  }
  return out;
}

std::vector<ResolvedRoom> resolve_rooms(std::string_view spec, const json::Value& locations) {
  const auto rooms = location_rooms(locations);
  std::vector<ResolvedRoom> out;
  for (const std::string& token : common::comma_items(spec)) {
    // Counts leading minus signs: one makes a negative id, and more than one is refused when the
    // rest is digits.
    size_t minus = 0;
    while (minus < token.size() && token[minus] == '-') ++minus;
    const std::string_view digits = std::string_view(token).substr(minus);
    if (minus > 1 && common::all_digits(digits))
      throw common::ExitRequest("room id " + quoted(token) + " has more than one minus sign");
    if (minus <= 1 && common::all_digits(digits)) {
      // When v is none (past 64 bits) nothing can match and the message shows the token as typed;
      // otherwise it shows the parsed value, so "052999" is reported as 52999.
      auto v = digits_value(digits);
      auto it = v ? std::find_if(rooms.begin(), rooms.end(),
                                 [&](const auto& r) { return r.first == (minus ? -*v : *v); })
                  : rooms.end();
      if (it == rooms.end())
        throw common::ExitRequest("room id " + (v ? std::to_string(minus ? -*v : *v) : token) +
                          " is not in Locations.json of this processor");
      out.push_back({it->first, it->second});
      continue;
    }
    // exact holds names equal to the token; part holds names that contain it, ignoring ASCII case,
    // so every exact match is also in part.
    std::vector<const std::pair<int64_t, std::string>*> exact, part;
    const std::string low = common::lower_ascii(token);
    for (const auto& r : rooms) {
      if (r.second == token) exact.push_back(&r);
      if (common::lower_ascii(r.second).find(low) != std::string::npos) part.push_back(&r);
    }
    // A single exact match wins even when other names contain the token, as with "Bedroom" beside
    // "Master Bedroom".
    if (exact.size() == 1) {
      out.push_back({exact.front()->first, token});
    } else if (part.size() == 1) {
      out.push_back({part.front()->first, part.front()->second});
    } else if (part.empty()) {
      auto by_id = rooms;
      std::stable_sort(by_id.begin(), by_id.end(), [](auto& a, auto& b) { return a.first < b.first; });
      std::vector<std::string> all;
      for (const auto& r : by_id) all.push_back(room_label(r));
      throw common::ExitRequest("no room named " + quoted(token) + ".  available: " + common::join(all, ", "));
    } else {
      std::vector<std::string> which;
      for (const auto* r : part) which.push_back(room_label(*r));
      throw common::ExitRequest("room name " + quoted(token) + " is ambiguous: " + common::join(which, ", "));
    }
  }
  // Only a specification of blank items gets here with nothing resolved.
  if (out.empty()) throw common::ExitRequest("--rooms is empty");
  return out;
}

void refuse_more_rooms_than_zones(size_t rooms, int64_t zones) {
  throw common::ExitRequest(std::to_string(rooms) + " rooms were given but only " + std::to_string(zones) +
                    " zones -- nothing to do");
}

std::pair<std::string, std::string> room_types(const json::Value& climate) {
  const json::Value* rooms = climate.find("rooms");
  if (rooms && rooms->is_object()) {
    for (const auto& m : rooms->as_object()) {
      // Keys starting with '$', such as "$id", are metadata, not rooms.
      if (!m.key().empty() && m.key()[0] == '$') continue;
      const json::Value* type = m.value.find("$type");
      const json::Value* loads = m.value.find("loads");
      const json::Value* load_type = loads ? loads->find("$type") : nullptr;
      // Both tags must be non-empty strings; a room whose loads object has no $type is passed
      // over.
      if (type && type->is_string() && !type->as_string().empty() && load_type && load_type->is_string() &&
          !load_type->as_string().empty())
        return {std::string(type->as_string()), std::string(load_type->as_string())};
    }
  }
  return {ROOM_TYPE, LOADDICT_TYPE};
}

}  // namespace klimora::climate_bulk_add
