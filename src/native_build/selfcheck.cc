#include "native_build/selfcheck.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/graph.h"
#include "json/json.h"
#include "native_build/doc_util.h"
#include "native_build/plan.h"

namespace klimora::native_build {

namespace {

// How often each all-digit `$id` occurs: an open-addressing table over views
// into the document (which outlives the check). An id of up to 18 digits
// without a leading zero is held as its number, so probing a large table
// never reaches back into the document; other texts are held by hash and
// compared in full.
class IdCount {
 public:
  void add(std::string_view id) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    const uint64_t code = code_of(id);
    Slot& s = slots_[slot_of(code, id)];
    if (s.count++ == 0) {
      s.code = code;
      s.key = id;
      ++used_;
    }
  }
  int count(std::string_view id) const { return slots_.empty() ? 0 : slots_[slot_of(code_of(id), id)].count; }
  // The ids counted more than once.
  std::vector<std::string> repeated() const {
    std::vector<std::string> out;
    for (const Slot& s : slots_)
      if (s.count > 1) out.emplace_back(s.key);
    return out;
  }

 private:
  static constexpr uint64_t kHashed = uint64_t{1} << 63;
  struct Slot {
    uint64_t code = 0;
    std::string_view key;
    int count = 0;
  };
  static uint64_t code_of(std::string_view id) {
    if (!id.empty() && id.size() <= 18 && (id.size() == 1 || id[0] != '0') && all_digits(id)) {
      uint64_t n = 0;
      for (char c : id) n = n * 10 + static_cast<uint64_t>(c - '0');
      return n;
    }
    return std::hash<std::string_view>{}(id) | kHashed;
  }
  // The slot holding the id, or the empty one where it would go.
  size_t slot_of(uint64_t code, std::string_view id) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = static_cast<size_t>((code * 0x9E3779B97F4A7C15ull) >> 20) & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.count == 0 || (s.code == code && (code < kHashed || s.key == id))) return i;
    }
  }
  void grow() {
    std::vector<Slot> old(std::max<size_t>(64, slots_.size() * 2));
    old.swap(slots_);
    for (const Slot& s : old)
      if (s.count) slots_[slot_of(s.code, s.key)] = s;
  }
  std::vector<Slot> slots_;
  size_t used_ = 0;
};

// One walk, depth-first in document order (an object's own `$id` and `$ref`
// before its members): counts the all-digit ids and notes every `$ref`.
void walk(const json::Value& v, IdCount& ids, std::vector<const json::Value*>& refs) {
  if (v.is_object()) {
    // The metadata keys by one look at each key (a lookup by name costs a
    // scan or a hash for each of the two).
    const json::Value* id = nullptr;
    const json::Value* ref = nullptr;
    for (const auto& m : v.as_object()) {
      const std::string_view k = m.key();
      if (k.size() < 3 || k[0] != '$') continue;
      if (!id && k == "$id") id = &m.value;
      if (!ref && k == "$ref") ref = &m.value;
    }
    if (id && id->is_string() && all_digits(id->as_string())) ids.add(id->as_string());
    if (ref) refs.push_back(ref);
    for (const auto& m : v.as_object())
      if (m.value.is_object() || m.value.is_array()) walk(m.value, ids, refs);
  } else if (v.is_array()) {
    for (const auto& item : v.as_array())
      if (item.is_object() || item.is_array()) walk(item, ids, refs);
  }
}

}  // namespace

std::vector<Problem> selfcheck(const json::Value& climate) {
  std::vector<Problem> out;

  IdCount ids;
  std::vector<const json::Value*> refs;
  walk(climate, ids, refs);
  std::vector<std::string> dups = ids.repeated();
  if (!dups.empty()) {
    std::sort(dups.begin(), dups.end());
    if (dups.size() > 8) dups.resize(8);
    out.push_back(common::Message("native.duplicate_ids", {{"ids", quoted_list(dups)}}));
  }

  for (const json::Value* ref : refs)
    if (!ref->is_string() || ids.count(ref->as_string()) == 0)
      out.push_back(common::Message("native.dangling_ref", {{"ref", shown(ref)}}));

  const json::Value* rooms = climate.find("rooms");
  json::for_each_record(climate.find("loads"), [&](std::string_view entry_key, const json::Value& load) {
    auto rid = strict_int(load.find("assignedRoomID"));
    if (!rid || *rid <= 0) return;
    auto id = strict_int(load.find("ID"));
    const std::string key = id && *id != 0 ? int_text(*id) : std::string(entry_key);
    const std::string rkey = int_text(*rid);
    const json::Value* room = rooms && rooms->is_object() ? rooms->find(rkey) : nullptr;
    const json::Value* links = room && room->is_object() ? room->find("loads") : nullptr;
    const json::Value* link = links && links->is_object() ? links->find(key) : nullptr;
    if (!link || !link->is_object())
      out.push_back(common::Message("native.load_not_in_room", {{"load", key}, {"room", rkey}}));
  });

  if (const json::Value* without = climate.find("loadsWithoutRooms"); without && without->is_object()) {
    std::vector<std::string> keys;
    size_t count = 0;
    for (const auto& m : without->as_object()) {
      if (!m.key().empty() && m.key()[0] == '$') continue;
      if (count++ < 6) keys.emplace_back(m.key());
    }
    if (count)
      out.push_back(common::Message("native.loads_without_rooms", {{"n", count}, {"loads", quoted_list(keys)}}));
  }
  return out;
}

std::vector<PayloadFile> payload_of(const NativePlan& plan) {
  return {
      {std::string(CLIMATE_FILE), json::dump_json(plan.climate)},
      {std::string(DEVICES_FILE), json::dump_json(plan.devices)},
      {std::string(SYSTEM_FILE), json::dump_json(plan.system)},
      {std::string(LOCATIONS_FILE), json::dump_json(plan.locations)},
  };
}

}  // namespace klimora::native_build
