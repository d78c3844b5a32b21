/*
 * Lists the BACnet thermostats already on the processor. It walks the climate document's devices
 * in their written order and keeps each entry whose ID the device registry marks as a thermostat.
 */
#include "deliver/thermostats.h"

#include "climate_bulk_add/shown.h"
#include "controller/zone_lookup.h"

namespace klimora::deliver {

namespace {

std::string text_of(const json::Value* v) {
  // Absent and null values become empty text rather than whatever shown would print for them.
  if (!v || v->is_null()) return "";
  return climate_bulk_add::shown(v);
}

}  // namespace

std::vector<Thermostat> existing_thermostats(const json::Value& climate, const json::Value& devices) {
  std::vector<Thermostat> out;
  const json::Value* entries = climate.is_object() ? climate.find("devices") : nullptr;
  const json::Value* registry = devices.is_object() ? devices.find("devices") : nullptr;
  // Without a devices object in the climate document, or without any devices member in the
  // registry, the list is empty.
  if (!entries || !entries->is_object() || !registry) return out;
  for (const auto& member : entries->as_object()) {
    const json::Value& value = member.value;
    if (member.key().starts_with("$") || !value.is_object()) continue;
    const json::Value* id = value.find("ID");
    if (!id || !controller::is_thermostat_device(devices, *id)) continue;
    const json::Value* spec = value.find("DeviceSpec");
    const json::Value* obj = spec && spec->is_object() ? spec->find("ObjectId") : nullptr;
    out.push_back({text_of(value.find("name")), text_of(id), text_of(obj)});
  }
  return out;
}

}  // namespace klimora::deliver
