/*
 * Builds the hand-over sheet from a climate and a locations document. Loads are indexed by their
 * "$id". Each device with a positive zone is then joined to its load through "load.$ref", given a
 * room name, and has its bound capabilities sorted into the zone's seven objects by ObjectId.
 * Zones go through a std::map, so the sheet comes out in zone order, with later devices replacing
 * earlier ones on the same number. The sheet is then rendered as CSV (header piece, then zone
 * pieces to a sink) or as a JSON page, each in a language named per call.
 */
#include "native_build/handover_sheet.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <map>
#include <unordered_map>

#include "common/local_time.h"
#include "controller/zone_lookup.h"
#include "json/graph.h"
#include "json/json.h"
#include "native_build/doc_util.h"
#include "native_build/native_template.h"

namespace klimora::native_build {

// The catalogue id is rendered in the language asked for, not the thread's current one.
std::string SheetColumn::render(common::Lang lang) const { return common::Message(id).render(lang); }

// This order must match the order of cells that sheet_csv_zones builds for each row.
const std::array<SheetColumn, 12> SHEET_COLUMNS = {{{"sheet.column_zone"},
                                                    {"sheet.column_room_id"},
                                                    {"sheet.column_room"},
                                                    {"sheet.column_thermostat"},
                                                    {"sheet.column_device_id"},
                                                    {"sheet.column_load_id"},
                                                    {"sheet.column_instance"},
                                                    {"sheet.column_object"},
                                                    {"sheet.column_object_type"},
                                                    {"sheet.column_capabilities"},
                                                    {"sheet.column_processor"},
                                                    {"sheet.column_time"}}};

namespace {

// An absent value gives an empty CSV cell in opt_text, and a JSON null in opt_json.
std::string opt_text(const std::optional<int64_t>& v) { return v ? int_text(*v) : std::string(); }
json::Value opt_json(const std::optional<int64_t>& v) { return v ? json::Value(*v) : json::Value(); }

// Room id -> display name: the location's Name, or its id in decimal.
std::unordered_map<int64_t, std::string> room_names_of(const json::Value& locations) {
  // try_emplace keeps the first room for a repeated id. A name that is blank after trimming falls
  // back to the id, so room 12 named "  " shows as "12".
  std::unordered_map<int64_t, std::string> out;
  for (const auto& room : controller::location_rooms_of(locations)) {
    std::string name = trim(room.name);
    out.try_emplace(room.id, name.empty() ? int_text(room.id) : name);
  }
  return out;
}

}  // namespace

// Capabilities 2 to 4 share one name, as do 81 and 82. Any other number gets the numbered "other"
// message.
std::string capability_name(int64_t capability, common::Lang lang) {
  auto say = [lang](std::string_view id) { return common::Message(id).render(lang); };
  switch (capability) {
    case 1: return say("sheet.capability_current_temperature");
    case 2:
    case 3:
    case 4: return say("sheet.capability_setpoint");
    case 5: return say("sheet.capability_mode_feedback");
    case 6: return say("sheet.capability_mode_command");
    case 27: return say("sheet.capability_fan_feedback");
    case 28: return say("sheet.capability_fan_command");
    case 81:
    case 82: return say("sheet.capability_power");
    default: return common::Message("sheet.capability_other", {{"capability", capability}}).render(lang);
  }
}

// Offset 0 is AI and 1 is AV. Every other offset, 2 to 6 and anything out of range, is MSV.
std::string object_type(int64_t offset, common::Lang lang) {
  // The types the BACnet check names.
  switch (offset) {
    case 0: return common::Message("bacnet.type_ai").render(lang);
    case 1: return common::Message("bacnet.type_av").render(lang);
    default: return common::Message("bacnet.type_msv").render(lang);
  }
}

// Grouping is by rendered name, in order of first appearance. {2, 1, 3} gives the setpoint name
// with (2/3), followed by the current-temperature name with (1).
std::string capabilities_text(const std::vector<int64_t>& capabilities, common::Lang lang) {
  std::vector<std::pair<std::string, std::vector<int64_t>>> groups;
  for (int64_t c : capabilities) {
    std::string name = capability_name(c, lang);
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == name; });
    if (it == groups.end()) {
      groups.push_back({name, {c}});
    } else {
      it->second.push_back(c);
    }
  }
  std::string out;
  for (const auto& [name, nums] : groups) {
    if (!out.empty()) out += "; ";
    out += name + " (";
    for (size_t i = 0; i < nums.size(); ++i) out += (i ? "/" : "") + int_text(nums[i]);
    out += ")";
  }
  return out;
}

HandoverSheet handover_sheet(const json::Value& climate, const json::Value& locations, std::string processor,
                             std::string time) {
  // The sheet starts with no gateway confirmation, so it has no gateway column.
  HandoverSheet sheet{std::move(processor), std::move(time), {}, std::nullopt};
  const auto rooms = room_names_of(locations);
  std::unordered_map<std::string, const json::Value*> loads_by_id;
  json::for_each_record(climate.find("loads"), [&](std::string_view, const json::Value& load) {
    const json::Value* id = load.find("$id");
    if (!id) return;
    // A text "$id" is the key as it stands, and any other kind is keyed by its JSON text. A later
    // load with the same key replaces the earlier one.
    loads_by_id[id->is_string() ? std::string(id->as_string()) : json::dump_json(*id)] = &load;
  });
  std::map<int64_t, SheetZone> by_zone;
  json::for_each_item(climate.find("devices"), [&](std::string_view, const json::Value& dev) {
    auto zone = controller::zone_of(dev);
    // Devices with no zone, or a zone of zero or less, are left off the sheet.
    if (!zone || *zone <= 0) return;
    const json::Value* load = nullptr;
    // A load is found only through a text "$ref" inside an object member "load". An unknown
    // reference leaves the load, its ID and the room empty.
    if (const json::Value* ref = dev.find("load"); ref && ref->is_object())
      if (const json::Value* r = ref->find("$ref"); r && r->is_string()) {
        auto it = loads_by_id.find(std::string(r->as_string()));
        if (it != loads_by_id.end()) load = it->second;
      }
    SheetZone z;
    z.zone = *zone;
    z.device_id = to_int(dev.find("ID"));
    if (load) {
      z.load_id = to_int(load->find("ID"));
      // Unlike the ID fields read by to_int, the room id must be a JSON integer: a text "12"
      // leaves the room unknown.
      z.room_id = strict_int(load->find("assignedRoomID"));
    }
    if (z.room_id)
      if (auto it = rooms.find(*z.room_id); it != rooms.end()) z.room = it->second;
    z.name = std::string(str_member(dev, "name"));
    // The load's name is used only when the device has no non-empty text name.
    if (z.name.empty() && load) z.name = std::string(str_member(*load, "name"));
    const ZoneObjects objs = zone_objects(*zone);
    // Object numbers come from zone_objects in offset order, so index i is also the offset that
    // object_type names.
    for (size_t i = 0; i < 7; ++i) z.objects[i].object = objs.object[i];
    const json::Value* spec = dev.find("DeviceSpec");
    if (spec && spec->is_object()) {
      z.instance = to_int(spec->find("ObjectId"));
      const json::Value* caps = spec->find("Capabilities");
      if (caps && caps->is_object())
        for (const auto& m : caps->as_object()) {
          // Members starting with '$', and members that are not objects, are not capabilities.
          if ((!m.key().empty() && m.key()[0] == '$') || !m.value.is_object()) continue;
          auto cap = to_int(m.value.find("Capability"));
          auto obj = to_int(m.value.find("ObjectId"));
          // Only ObjectIds within base..base+6 are kept. With base 10101, ObjectId 10103 goes to
          // offset 2, and 10108 is dropped.
          if (!cap || !obj || *obj < objs.base || *obj > objs.base + 6) continue;
          z.objects[static_cast<size_t>(*obj - objs.base)].capabilities.push_back(*cap);
        }
    }
    // A later device with the same zone replaces the earlier one whole.
    by_zone[*zone] = std::move(z);
  });
  for (auto& [n, z] : by_zone) sheet.zones.push_back(std::move(z));
  return sheet;
}

std::map<int64_t, uint32_t> bound_instances(const json::Value& climate) {
  std::map<int64_t, uint32_t> out;
  // The sheet is reused with no rooms and no names. The instance must be in 0..4194302, since
  // 0x3FFFFF itself is excluded.
  for (const SheetZone& z : handover_sheet(climate, json::Value::object(), "", "").zones)
    if (z.instance && *z.instance >= 0 && *z.instance < 0x3FFFFF) out[z.zone] = static_cast<uint32_t>(*z.instance);
  return out;
}

std::string csv_field(std::string_view text, bool is_text) {
  std::string s;
  // A spreadsheet reads a text that starts with one of these as a formula,
  // a leading TAB or CR included.
  if (is_text && !text.empty() &&
      (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' || text[0] == '\t' || text[0] == '\r'))
    s = "'";
  s.append(text);
  // A field is quoted only when it needs it, with inner quotes doubled: a"b becomes "a""b".
  if (s.find_first_of("\",\r\n") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

std::string gateway_text(const GatewayConfirmation& g, int64_t object, std::optional<int64_t> instance,
                         common::Lang lang) {
  // An object the check did not read gets an empty cell. "Yes" also needs the instance it was
  // confirmed on to equal the row's instance, so a row with no instance is always "no".
  if (!g.checked.count(object)) return "";
  auto on = g.confirmed_on.find(object);
  const bool confirmed = g.confirmed.count(object) && on != g.confirmed_on.end() && instance && on->second == *instance;
  return common::Message(confirmed ? "sheet.confirmed_yes" : "sheet.confirmed_no").render(lang);
}

namespace {

void append_row(std::string& out, const std::vector<std::pair<std::string, bool>>& cells) {
  for (size_t i = 0; i < cells.size(); ++i) {
    // Cells are separated by commas, and each row ends in CRLF.
    if (i) out += ',';
    out += csv_field(cells[i].first, cells[i].second);
  }
  out += "\r\n";
}

}  // namespace

std::string sheet_csv_head(const HandoverSheet& sheet, common::Lang lang) {
  // The UTF-8 byte-order mark goes only in the head piece, so joined pieces carry it once.
  std::string out = "\xEF\xBB\xBF";
  std::vector<std::pair<std::string, bool>> head;
  for (const SheetColumn& c : SHEET_COLUMNS) head.emplace_back(c.render(lang), true);
  // The gateway title is last, matching the cell appended last to each row.
  if (sheet.gateway) head.emplace_back(GATEWAY_COLUMN.render(lang), true);
  append_row(out, head);
  return out;
}

std::string sheet_csv_zones(const HandoverSheet& sheet, size_t first, size_t count, common::Lang lang) {
  std::string out;
  // The end is clamped without overflow: with 10 zones, first 8 and count 256 give rows for zones
  // 8 and 9, and a first of 10 or more gives none.
  const size_t end = first < sheet.zones.size() ? first + std::min(count, sheet.zones.size() - first) : first;
  for (size_t n = first; n < end; ++n) {
    const auto& z = sheet.zones[n];
    // Each zone gives seven rows, one per object, and they repeat the zone's own cells.
    for (size_t i = 0; i < z.objects.size(); ++i) {
      const auto& o = z.objects[i];
      std::vector<std::pair<std::string, bool>> cells{{int_text(z.zone), false},
           {opt_text(z.room_id), false},
           {z.room, true},
           {z.name, true},
           {opt_text(z.device_id), false},
           {opt_text(z.load_id), false},
           {opt_text(z.instance), false},
           {int_text(o.object), false},
           {object_type(static_cast<int64_t>(i), lang), true},
           {capabilities_text(o.capabilities, lang), true},
           {sheet.processor, true},
           {sheet.time, true}};
      if (sheet.gateway) cells.emplace_back(gateway_text(*sheet.gateway, o.object, z.instance, lang), true);
      append_row(out, cells);
    }
  }
  return out;
}

bool write_sheet_csv(const HandoverSheet& sheet, const std::function<bool(std::string_view)>& sink,
                     size_t zones_per_piece, common::Lang lang) {
  // A piece size of 0 would never advance `first`, so it is raised to 1.
  zones_per_piece = std::max<size_t>(zones_per_piece, 1);
  if (!sink(sheet_csv_head(sheet, lang))) return false;
  // Once the sink answers false, no further piece is built or offered.
  for (size_t first = 0; first < sheet.zones.size(); first += zones_per_piece)
    if (!sink(sheet_csv_zones(sheet, first, zones_per_piece, lang))) return false;
  return true;
}

std::string sheet_csv(const HandoverSheet& sheet, common::Lang lang) {
  std::string out;
  // This sink always accepts, so the result of write_sheet_csv is not needed.
  write_sheet_csv(
      sheet,
      [&](std::string_view piece) {
        out.append(piece);
        return true;
      },
      CSV_ZONES_PER_PIECE, lang);
  return out;
}

json::Value sheet_json(const HandoverSheet& sheet, size_t offset, size_t limit, common::Lang lang) {
  json::Array zones;
  const size_t total = sheet.zones.size();
  // The same clamp as the CSV pieces: an offset past the end gives an empty page, but "total"
  // still counts every zone.
  const size_t end = offset < total ? offset + std::min(limit, total - offset) : offset;
  for (size_t n = offset; n < end; ++n) {
    const SheetZone& z = sheet.zones[n];
    json::Array objects;
    for (size_t i = 0; i < z.objects.size(); ++i) {
      const auto& o = z.objects[i];
      json::Array caps;
      for (int64_t c : o.capabilities)
        caps.push_back(json::Object{{"capability", c}, {"name", capability_name(c, lang)}});
      json::Object obj;
      obj.set("object", o.object);
      obj.set("type", object_type(static_cast<int64_t>(i), lang));
      obj.set("capabilities", json::Value(std::move(caps)));
      obj.set("text", capabilities_text(o.capabilities, lang));
      if (sheet.gateway) obj.set("gateway", gateway_text(*sheet.gateway, o.object, z.instance, lang));
      objects.push_back(json::Value(std::move(obj)));
    }
    json::Object zo;
    zo.set("zone", z.zone);
    zo.set("room_id", opt_json(z.room_id));
    zo.set("room", z.room);
    zo.set("name", z.name);
    zo.set("device_id", opt_json(z.device_id));
    zo.set("load_id", opt_json(z.load_id));
    zo.set("instance", opt_json(z.instance));
    zo.set("objects", json::Value(std::move(objects)));
    zones.push_back(json::Value(std::move(zo)));
  }
  json::Object out;
  out.set("title", common::Message("sheet.title").render(lang));
  out.set("processor", sheet.processor);
  out.set("time", sheet.time);
  out.set("total", static_cast<int64_t>(total));
  // The default limit, SIZE_MAX, is capped at INT64_MAX so it does not turn negative.
  out.set("offset", static_cast<int64_t>(std::min<size_t>(offset, INT64_MAX)));
  out.set("limit", static_cast<int64_t>(std::min<size_t>(limit, INT64_MAX)));
  out.set("zones", json::Value(std::move(zones)));
  // "gateway_time" is present only when a check's confirmation is attached.
  if (sheet.gateway) out.set("gateway_time", sheet.gateway->time);
  return json::Value(std::move(out));
}

std::string sheet_time_text(double epoch) {
  // Any fraction of a second is dropped by the cast to time_t.
  return common::local_time_text(static_cast<std::time_t>(epoch), common::RECORD_FORMAT);
}

}  // namespace klimora::native_build
