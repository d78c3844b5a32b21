// The native BACnet thermostat template and the building of one zone from it:
// the template's fields, its loading from the data file's text or its capture
// from the processor's own documents, the fixed capability-to-object table and
// the binding of a copied device to a zone's seven BACnet objects. Pure
// functions over values: this never reads a file and never changes a template
// or a document it is given.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.h"
#include "native_build/alloc.h"

namespace klimora::native_build {

// Capability number -> offset 0..6 within a zone's seven objects.
using CapOffset = std::map<int64_t, int64_t>;

// The platform's table, established by measurement against it.
inline const CapOffset CAP_OFFSET = {{1, 0}, {2, 1}, {3, 1}, {4, 1}, {5, 3},
                                     {6, 2}, {27, 5}, {28, 4}, {81, 6}, {82, 6}};

// Where the data file lives under the program's directory.
inline constexpr std::string_view NATIVE_TPL = "templates/bacnet-native/template.json";

// One proven native thermostat to copy. Optional members are null when absent.
struct NativeTemplate {
  json::Value device;         // climate device record (non-empty object)
  json::Value load;           // its load record (non-empty object)
  json::Value device_entry;   // its Devices.cfg registry entry, or null
  json::Value gateway_entry;  // the "-8" gateway entry, or null; carried along
  CapOffset cap_offset;       // empty: use CAP_OFFSET
  json::Value room;           // a climate room record, the room template of last resort, or null
  json::Value source;         // {host, device, load}, informational, or null
  json::Value object_instance;  // informational, or null
  json::Value priority;         // informational, or null

  // The offset table in force for this template.
  const CapOffset& offsets() const noexcept { return cap_offset.empty() ? CAP_OFFSET : cap_offset; }
};

// Parses the template file's bytes (undecodable UTF-8 replaced). `path` names
// the file in messages. A text that is not JSON or lacks `device` or `load`
// raises PlanError "<path> 不是有效模板：…".
NativeTemplate load_native_template(std::string_view bytes, std::string_view path);

// Captures the template from the processor's documents (keyed by file name):
// the climate device under `dev_id`, its load, its registry entry and the
// gateway entry. Raises PlanError when the device or its load is missing.
NativeTemplate template_from_host(const json::Value& docs, int64_t dev_id);

// A template as a JSON object in the data file's shape (keys in that order).
json::Value template_to_json(const NativeTemplate& tpl);

struct ZoneObjects {
  int64_t base;                   // 10000 + 100 * zone + 1
  std::array<int64_t, 7> object;  // object[offset] = base + offset
};
ZoneObjects zone_objects(int64_t zone);

struct Binding {
  int64_t base = 0;
  std::vector<std::pair<int64_t, int64_t>> bound;  // (capability, new object number)
};
// Rebinds every bound capability point of a `DeviceSpec` to the zone's
// objects; unbound points and capabilities without an offset stay as they are.
Binding bind_capabilities(json::Value& spec, int64_t zone, const CapOffset& cap_offset = CAP_OFFSET);

struct BuiltZone {
  json::Value device;
  json::Value load;
  int64_t base = 0;
  std::vector<std::pair<int64_t, int64_t>> bound;
};
// Copies the template device and load under fresh object ids (device first)
// and makes them zone `zone`: ids, name, room, capability objects, and the
// device's references to its own load. A device whose template carries an
// integer `assignedRoomID` gets the zone's room there too. A template device
// without `DeviceSpec` or a template load without a text `$id` raises
// PlanError.
BuiltZone build(int64_t zone, int64_t dev_id, int64_t load_id, int64_t room_id, std::string_view name,
                const json::Value& tpl_dev, const json::Value& tpl_load, Alloc& alloc,
                const CapOffset& cap_offset = CAP_OFFSET);

}  // namespace klimora::native_build
