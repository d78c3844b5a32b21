#include "native_build/selfcheck.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "json/graph.h"
#include "json/json.h"
#include "native_build/doc_util.h"
#include "native_build/plan.h"

namespace klimora::native_build {

namespace {

struct IdCount {
  std::unordered_map<std::string, int> seen;
  std::vector<std::string> order;  // first occurrence of each id
};

void count_ids(const json::Value& v, IdCount& ids) {
  if (v.is_object()) {
    if (const json::Value* id = v.find("$id"); id && id->is_string() && all_digits(id->as_string())) {
      std::string text(id->as_string());
      if (ids.seen[text]++ == 0) ids.order.push_back(text);
    }
    for (const auto& m : v.as_object())
      if (m.value.is_object() || m.value.is_array()) count_ids(m.value, ids);
  } else if (v.is_array()) {
    for (const auto& item : v.as_array()) count_ids(item, ids);
  }
}

void dangling_refs(const json::Value& v, const IdCount& ids, std::vector<std::string>& out) {
  if (v.is_object()) {
    if (const json::Value* ref = v.find("$ref")) {
      if (!ref->is_string() || !ids.seen.count(std::string(ref->as_string())))
        out.push_back("悬空 $ref：" + display(ref));
    }
    for (const auto& m : v.as_object())
      if (m.value.is_object() || m.value.is_array()) dangling_refs(m.value, ids, out);
  } else if (v.is_array()) {
    for (const auto& item : v.as_array()) dangling_refs(item, ids, out);
  }
}

}  // namespace

std::vector<std::string> selfcheck(const json::Value& climate) {
  std::vector<std::string> out;

  IdCount ids;
  count_ids(climate, ids);
  std::vector<std::string> dups;
  for (const auto& id : ids.order)
    if (ids.seen.at(id) > 1) dups.push_back(id);
  if (!dups.empty()) {
    std::sort(dups.begin(), dups.end());
    if (dups.size() > 8) dups.resize(8);
    out.push_back("ClimateSystem 有重复 $id：" + quoted_list(dups));
  }

  dangling_refs(climate, ids, out);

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
      out.push_back("负载 " + key + " 没挂在房间 " + rkey + " 里，App 会显示 0 Items in Room");
  });

  if (const json::Value* without = climate.find("loadsWithoutRooms"); without && without->is_object()) {
    std::vector<std::string> keys;
    size_t count = 0;
    for (const auto& m : without->as_object()) {
      if (!m.key().empty() && m.key()[0] == '$') continue;
      if (count++ < 6) keys.emplace_back(m.key());
    }
    if (count)
      out.push_back("loadsWithoutRooms 里还留着 " + std::to_string(count) + " 个负载：" + quoted_list(keys));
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
