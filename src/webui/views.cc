/*
 * Derives read-only views for the page from a processor's climate, device and location documents.
 * Loads tie to devices in two ways here: by parentDeviceID in thermostat_room_map, and by the
 * device's load $ref in zone_table. Room rows follow room_table's order, and missing or mistyped
 * members are skipped.
 */
#include "webui/views.h"

#include <unordered_map>

#include "common/message.h"
#include "common/text.h"
#include "controller/zone_lookup.h"
#include "json/graph.h"
#include "json/json.h"

namespace klimora::webui {

namespace {
// An absent key gives nullopt; otherwise the result is whatever get_int makes of the member.
std::optional<int64_t> int_member(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  return v ? v->get_int() : std::nullopt;
}
}  // namespace

std::map<int64_t, std::optional<int64_t>> thermostat_room_map(const Docs& docs) {
  // The first load seen for a device gives its room.
  std::unordered_map<int64_t, std::optional<int64_t>> room_of_parent;
  json::for_each_item(docs.climate.find("loads"), [&](std::string_view, const json::Value& load) {
    const json::Value* parent = load.find("parentDeviceID");
    if (!parent || !parent->is_int()) return;
    // try_emplace keeps the first load per parent device, so a later load naming another room is
    // ignored.
    room_of_parent.try_emplace(parent->as_int(), int_member(load, "assignedRoomID"));
  });
  std::map<int64_t, std::optional<int64_t>> out;
  json::for_each_item(docs.climate.find("devices"), [&](std::string_view, const json::Value& dev) {
    auto id = int_member(dev, "ID");
    if (!id || !controller::is_thermostat_device(docs.devices, json::Value(*id))) return;
    auto it = room_of_parent.find(*id);
    // A thermostat without any load stays in the map with no room, so it still counts in
    // room_payload's total.
    out[*id] = it == room_of_parent.end() ? std::nullopt : it->second;
  });
  return out;
}

std::string clean_name(std::string_view name, int64_t room_id) {
  std::string n = common::trim(name);
  if (n.empty() || n == "?" || n == "Unnamed") return common::Message("webui.unnamed_room", {{"id", room_id}}).text();
  return n;
}

std::string download_name(std::string_view prefix, std::string_view processor, std::string_view time,
                          std::string_view extension) {
  std::string out(prefix);
  out += '-';
  for (char ch : std::string(processor) + "-" + std::string(time)) {
    // For example, prefix "backup", processor "[fe80::1]", time "12:30" and ".json" give
    // "backup-.fe80..1.-12.30.json".
    if (ch == ':' || ch == '[' || ch == ']' || ch == '/' || ch == '\\') ch = '.';
    out += ch == ' ' ? '_' : ch;
  }
  return out += extension;
}

std::set<int64_t> whole_ids(const Docs& docs) {
  std::set<int64_t> ids;
  for (const auto& row : controller::room_table(docs.climate, docs.locations))
    if (is_whole_house(row.room_id, row.name)) ids.insert(row.room_id);
  return ids;
}

std::map<int64_t, ZoneEntry> zone_table(const json::Value& climate) {
  std::unordered_map<std::string, const json::Value*> loads_by_id;
  json::for_each_record(climate.find("loads"), [&](std::string_view, const json::Value& load) {
    const json::Value* id = load.find("$id");
    if (!id) return;
    // A string $id keys as it stands; any other value keys by its JSON text.
    std::string key = id->is_string() ? std::string(id->as_string()) : json::dump_json(*id);
    loads_by_id[key] = &load;
  });
  std::map<int64_t, ZoneEntry> out;
  json::for_each_item(climate.find("devices"), [&](std::string_view, const json::Value& dev) {
    auto zone = controller::zone_of(dev);
    // Devices with no zone or with zone 0 are left out.
    if (!zone || *zone == 0) return;
    const json::Value* load = nullptr;
    if (const json::Value* ref = dev.find("load"); ref && ref->is_object()) {
      if (const json::Value* r = ref->find("$ref"); r && r->is_string()) {
        auto it = loads_by_id.find(std::string(r->as_string()));
        if (it != loads_by_id.end()) load = it->second;
      }
    }
    ZoneEntry e;
    e.zone = *zone;
    if (load) e.room_id = int_member(*load, "assignedRoomID");
    // The device's own non-empty name wins; otherwise the linked load's name is used, which may be
    // empty.
    if (const json::Value* n = dev.find("name"); n && n->is_string() && !n->as_string().empty())
      e.name = std::string(n->as_string());
    else if (const json::Value* ln = load ? load->find("name") : nullptr; ln && ln->is_string())
      e.name = std::string(ln->as_string());
    // When two devices share a zone number, the later one in iteration order replaces the earlier.
    out[*zone] = std::move(e);
  });
  return out;
}

json::Value machine_zone_assign(const Docs& docs, int64_t count) {
  auto table = zone_table(docs.climate);
  json::Array list;
  // No numbered zone at all gives [] whatever count is; count 0 also gives [] because the loop
  // never runs.
  if (table.empty()) return json::Value(std::move(list));
  for (int64_t z = 1; z <= count; ++z) {
    auto it = table.find(z);
    // The entry is null both where zone z is absent and where its load has no room.
    list.push_back(it != table.end() && it->second.room_id ? json::Value(*it->second.room_id) : json::Value());
  }
  return json::Value(std::move(list));
}

std::vector<std::pair<int64_t, std::string>> live_rooms(const json::Value& locations) {
  std::vector<std::pair<int64_t, std::string>> out;
  for (const auto& room : controller::location_rooms_of(locations)) out.emplace_back(room.id, common::trim(room.name));
  return out;
}

RoomPayload room_payload(const Docs& docs) {
  auto tmap = thermostat_room_map(docs);
  std::unordered_map<int64_t, int64_t> per_room;
  // Only thermostats with a room are counted per room, while the total below counts all of them.
  for (const auto& [dev, room] : tmap)
    if (room) ++per_room[*room];
  RoomPayload out;
  json::Array rows;
  for (const auto& r : controller::room_table(docs.climate, docs.locations)) {
    std::string name = clean_name(r.name, r.room_id);
    json::Object row;
    row.set("id", r.room_id);
    row.set("name", name);
    // The whole-house test gets the raw name, while the row shows the cleaned one.
    row.set("whole", is_whole_house(r.room_id, r.name));
    row.set("has_climate", r.has_climate_record);
    row.set("others", r.contained_count);
    auto it = per_room.find(r.room_id);
    row.set("thermostats", it == per_room.end() ? 0 : it->second);
    rows.push_back(json::Value(std::move(row)));
  }
  out.rooms = json::Value(std::move(rows));
  out.thermostats = static_cast<int64_t>(tmap.size());
  return out;
}

}  // namespace klimora::webui

namespace klimora::webui {

LoadLinks load_links(const json::Value& climate) {
  LoadLinks out;
  const json::Value* rooms = climate.find("rooms");
  json::for_each_record(climate.find("loads"), [&](std::string_view key, const json::Value& load) {
    const json::Value* rid = load.find("assignedRoomID");
    // Loads with no room, a non-integer room, or a room at or below 0 count as neither linked nor
    // loose.
    if (!rid || !rid->is_int() || rid->as_int() <= 0) return;
    const json::Value* id = load.find("ID");
    // The id text is ID as a string, or ID's JSON text (101 becomes "101"), or the record key when
    // ID is absent.
    std::string id_text = id ? (id->is_string() ? std::string(id->as_string()) : json::dump_json(*id)) : std::string(key);
    const json::Value* room = rooms ? rooms->find(std::to_string(rid->as_int())) : nullptr;
    const json::Value* table = room ? room->find("loads") : nullptr;
    // A load is linked only if the room record under the room id's decimal text exists and its
    // loads object has that id as a key.
    if (table && table->is_object() && table->find(id_text))
      ++out.linked;
    else
      ++out.loose;
  });
  return out;
}

}  // namespace klimora::webui
