#include "deliver/thermostats.h"

#include "climate_bulk_add/shown.h"
#include "controller/zone_lookup.h"

namespace klimora::deliver {

namespace {

std::string text_of(const json::Value* v) {
  if (!v || v->is_null()) return "";
  return climate_bulk_add::shown(v);
}

// The registry's record for a climate entry's ID, or nothing.
const json::Value* registry_record(const json::Value& registry, const json::Value& id) {
  if (!registry.is_object()) return nullptr;
  std::string key;
  if (id.is_int())
    key = std::to_string(id.as_int());
  else if (id.is_string())
    key = std::string(id.as_string());
  else
    return nullptr;
  const json::Value* rec = registry.find(key);
  return rec && rec->is_object() ? rec : nullptr;
}

}  // namespace

std::vector<Thermostat> existing_thermostats(const json::Value& climate, const json::Value& devices) {
  std::vector<Thermostat> out;
  const json::Value* entries = climate.is_object() ? climate.find("devices") : nullptr;
  const json::Value* registry = devices.is_object() ? devices.find("devices") : nullptr;
  if (!entries || !entries->is_object() || !registry) return out;
  for (const auto& member : entries->as_object()) {
    const json::Value& value = member.value;
    if (member.key().starts_with("$") || !value.is_object()) continue;
    const json::Value* id = value.find("ID");
    const json::Value* rec = id ? registry_record(*registry, *id) : nullptr;
    if (!rec || !controller::is_thermostat(*rec)) continue;
    const json::Value* spec = value.find("DeviceSpec");
    const json::Value* obj = spec && spec->is_object() ? spec->find("ObjectId") : nullptr;
    out.push_back({text_of(value.find("name")), text_of(id), text_of(obj)});
  }
  return out;
}

}  // namespace klimora::deliver
