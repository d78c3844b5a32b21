#include "native_build/selfcheck.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/graph.h"
#include "json/json.h"
#include "native_build/doc_util.h"
#include "native_build/plan.h"

namespace klimora::native_build {

namespace {

// The all-digit `$id` texts of a document: which occur more than once and
// whether a given one occurs. An id of up to 18 digits without a leading zero
// is held as its number (8 bytes, whatever a table of views would cost);
// other texts as views into the document, which outlives the check.
class IdCount {
 public:
  void add(std::string_view id) {
    if (auto n = number_of(id))
      numbers_.push_back(*n);
    else
      others_.push_back(id);
  }
  // Call once, after the last add().
  void seal() {
    std::sort(numbers_.begin(), numbers_.end());
    std::sort(others_.begin(), others_.end());
  }
  bool contains(std::string_view id) const {
    if (auto n = number_of(id)) return std::binary_search(numbers_.begin(), numbers_.end(), *n);
    return std::binary_search(others_.begin(), others_.end(), id);
  }
  // The ids counted more than once.
  std::vector<std::string> repeated() const {
    std::vector<std::string> out;
    for (size_t i = 1; i < numbers_.size(); ++i)
      if (numbers_[i] == numbers_[i - 1] && (i < 2 || numbers_[i - 1] != numbers_[i - 2]))
        out.push_back(std::to_string(numbers_[i]));
    for (size_t i = 1; i < others_.size(); ++i)
      if (others_[i] == others_[i - 1] && (i < 2 || others_[i - 1] != others_[i - 2])) out.emplace_back(others_[i]);
    return out;
  }

 private:
  static std::optional<uint64_t> number_of(std::string_view id) {
    if (id.empty() || id.size() > 18 || (id.size() > 1 && id[0] == '0')) return std::nullopt;
    uint64_t n = 0;
    for (char c : id) n = n * 10 + static_cast<uint64_t>(c - '0');
    return n;
  }
  std::vector<uint64_t> numbers_;
  std::vector<std::string_view> others_;
};

}  // namespace

std::vector<Problem> selfcheck(const json::Value& climate) {
  std::vector<Problem> out;

  // One walk, depth-first in document order (an object's own `$id` and
  // `$ref` before its members): counts the all-digit ids and notes every
  // `$ref`. Parts of the document still held as text are walked as text.
  IdCount ids;
  std::vector<json::Value> refs;
  json::for_each_object_ids(climate, [&](std::string_view id, const json::Value* ref) {
    if (all_digits(id)) ids.add(id);
    if (ref) refs.push_back(*ref);
  });
  ids.seal();
  std::vector<std::string> dups = ids.repeated();
  if (!dups.empty()) {
    std::sort(dups.begin(), dups.end());
    if (dups.size() > 8) dups.resize(8);
    out.push_back(common::Message("native.duplicate_ids", {{"ids", quoted_list(dups)}}));
  }

  for (const json::Value& ref : refs)
    if (!ref.is_string() || !ids.contains(ref.as_string()))
      out.push_back(common::Message("native.dangling_ref", {{"ref", shown(&ref)}}));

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
