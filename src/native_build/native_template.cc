/*
 * Reads, captures, writes and applies the native thermostat template. load_native_template reads
 * the data file's text, template_from_host takes the same fields from the processor's documents,
 * and template_to_json writes them back in the file's shape. For each zone, build copies the
 * template device and load through copy_fresh with the caller's Alloc, so each copy draws new
 * `$id` values. bind_capabilities then points the copy's capability objects at the zone's seven
 * consecutive BACnet numbers from zone_objects. Templates and documents passed in are only read;
 * refusals come out as PlanError with a message key.
 */
#include "native_build/native_template.h"

#include "controller/zone_lookup.h"
#include "json/graph.h"
#include "json/json.h"
#include "native_build/doc_util.h"
#include "native_build/plan_error.h"

namespace klimora::native_build {

namespace {

// False for a null pointer, a non-object and an empty object alike, so one test covers an absent,
// a null and an empty member.
bool non_empty_object(const json::Value* v) { return v && v->is_object() && !v->as_object().empty(); }

// A copy of the member, or a null Value when the key is absent, which is how NativeTemplate marks
// an optional member as missing.
json::Value member_or_null(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  return v ? *v : json::Value();
}

// A missing document yields a shared empty object, so the lookups that follow find nothing instead
// of failing; a missing climate document therefore ends as "device missing".
const json::Value& doc_of(const json::Value& docs, std::string_view name) {
  static const json::Value kEmpty = json::Value::object();
  const json::Value* d = docs.find(name);
  return d ? *d : kEmpty;
}

// The refusal of a template file, with the reason.
PlanError invalid_template(const std::string& where, common::Message reason) {
  return PlanError(common::Message("native.template_invalid", {{"path", where}, {"reason", std::move(reason)}}));
}

}  // namespace

// `path` only names the file in messages; the text is parsed with bad UTF-8 replaced, so only JSON
// syntax or shape can refuse it.
NativeTemplate load_native_template(std::string_view bytes, std::string_view path) {
  const std::string where(path);
  json::Value root;
  try {
    // Any parse error becomes a PlanError carrying the parser's own text verbatim as the reason.
    root = json::parse_bytes(bytes, json::Utf8Errors::Replace);
  } catch (const json::ParseError& e) {
    throw PlanError(invalid_template(where, common::Message::verbatim(e.what())));
  }
  // The root must be an object and both `device` and `load` must be non-empty objects; a null,
  // array or `{}` is refused with the same message.
  if (!root.is_object() || !non_empty_object(root.find("device")) || !non_empty_object(root.find("load")))
    throw PlanError(invalid_template(where, common::Message("native.template_lacks_device_or_load")));
  NativeTemplate tpl;
  tpl.device = *root.find("device");
  tpl.load = *root.find("load");
  // Optional members are copied when present and null otherwise, whatever their type.
  tpl.device_entry = member_or_null(root, "device_entry");
  tpl.gateway_entry = member_or_null(root, "gateway_entry");
  tpl.room = member_or_null(root, "room");
  tpl.source = member_or_null(root, "source");
  tpl.object_instance = member_or_null(root, "object_instance");
  tpl.priority = member_or_null(root, "priority");
  // A `cap_offset` that is not an object is ignored, leaving the table empty so offsets() falls
  // back to CAP_OFFSET.
  if (const json::Value* offs = root.find("cap_offset"); offs && offs->is_object()) {
    for (const auto& m : offs->as_object()) {
      // JSON keys are text, so each is wrapped in a Value to go through the same to_int as the
      // offset: {"5":2} gives capability 5 at offset 2.
      json::Value key(m.key());
      auto cap = to_int(&key);
      auto off = to_int(&m.value);
      // One key or offset that is not an integer refuses the whole file, naming the key.
      if (!cap || !off)
        throw PlanError(invalid_template(
            where, common::Message("native.template_bad_cap_offset", {{"key", std::string(m.key())}})));
      tpl.cap_offset[*cap] = *off;
    }
  }
  return tpl;
}

NativeTemplate template_from_host(const json::Value& docs, int64_t dev_id) {
  const json::Value& climate = doc_of(docs, "ClimateSystem.cfg");
  // Climate devices are keyed by the decimal text of their ID, e.g. 52061 under "52061".
  const std::string key = int_text(dev_id);
  const json::Value* devices = climate.find("devices");
  const json::Value* dev = devices ? devices->find(key) : nullptr;
  // An empty device object counts as missing, as does an absent `devices` dictionary.
  if (!non_empty_object(dev)) throw PlanError(common::Message("native.template_device_missing", {{"device", key}}));

  const json::Value* load_ref = dev->find("load");
  const json::Value* ref = load_ref ? load_ref->find("$ref") : nullptr;
  const json::Value* load = nullptr;
  // Values are compared whole, so the load's `$id` must match the `$ref` in type as well as text;
  // the first match in iteration order wins.
  if (ref) {
    json::for_each_item(climate.find("loads"), [&](std::string_view, const json::Value& rec) {
      if (load) return;
      const json::Value* id = rec.find("$id");
      if (id && *id == *ref) load = &rec;
    });
  }
  // A string reference is shown quoted in the message and anything else through shown(), including
  // a missing one.
  if (!load)
    throw PlanError(
        common::Message("native.template_load_not_found",
                        {{"device", key}, {"ref", ref && ref->is_string() ? quoted(ref->as_string()) : shown(ref)}}));

  NativeTemplate tpl;
  const json::Value* spec = dev->find("DeviceSpec");
  // `host` is left empty here; `load` is the matched load's own ID member, not its `$id`.
  tpl.source = json::Object{{"host", ""}, {"device", dev_id}, {"load", member_or_null(*load, "ID")}};
  tpl.object_instance = spec ? member_or_null(*spec, "ObjectId") : json::Value();
  tpl.priority = spec ? member_or_null(*spec, "Priority") : json::Value();
  // Set explicitly, so offsets() returns this copy and the table is written out by
  // template_to_json.
  tpl.cap_offset = CAP_OFFSET;
  tpl.device = *dev;
  tpl.load = *load;
  const json::Value* reg = doc_of(docs, "Devices.cfg").find("devices");
  // The registry entry and the gateway entry are optional; when absent they stay null.
  if (const json::Value* entry = reg ? reg->find(key) : nullptr) tpl.device_entry = *entry;
  const json::Value* gws = doc_of(docs, "SystemConfig.cfg").find("gateways");
  if (const json::Value* gw = gws ? gws->find(BACNET_GATEWAY_KEY) : nullptr) tpl.gateway_entry = *gw;
  return tpl;
}

// Keys go in the data file's order; null members and an empty offset table are left out, while
// `device` and `load` are always written.
json::Value template_to_json(const NativeTemplate& tpl) {
  json::Value out = json::Value::object();
  auto& o = out.as_object();
  if (!tpl.source.is_null()) o.set("source", tpl.source);
  if (!tpl.object_instance.is_null()) o.set("object_instance", tpl.object_instance);
  if (!tpl.priority.is_null()) o.set("priority", tpl.priority);
  if (!tpl.cap_offset.empty()) {
    json::Value offs = json::Value::object();
    // Capabilities become decimal text keys, which load_native_template reads back as integers.
    for (auto [cap, off] : tpl.cap_offset) offs.as_object().set(int_text(cap), off);
    o.set("cap_offset", offs);
  }
  o.set("device", tpl.device);
  o.set("load", tpl.load);
  if (!tpl.device_entry.is_null()) o.set("device_entry", tpl.device_entry);
  if (!tpl.gateway_entry.is_null()) o.set("gateway_entry", tpl.gateway_entry);
  if (!tpl.room.is_null()) o.set("room", tpl.room);
  return out;
}

// The base comes from controller::zone_first_object and the rest follow it: zone 1 gives 10101
// through 10107.
ZoneObjects zone_objects(int64_t zone) {
  ZoneObjects z{};
  z.base = controller::zone_first_object(zone);
  for (int64_t off = 0; off < controller::ZONE_OBJECTS; ++off) z.object[static_cast<size_t>(off)] = z.base + off;
  return z;
}

// Edits `spec` in place and returns the base plus each (capability, object) pair in the order the
// Capabilities object holds them.
Binding bind_capabilities(json::Value& spec, int64_t zone, const CapOffset& cap_offset) {
  Binding out;
  out.base = zone_objects(zone).base;
  json::Value* caps = spec.find("Capabilities");
  // A spec without a Capabilities object binds nothing but still reports the zone's base.
  if (!caps || !caps->is_object()) return out;
  for (auto& m : caps->as_object()) {
    // Keys starting with '$' are metadata such as `$id`, never capability points.
    if (!m.key().empty() && m.key()[0] == '$') continue;
    if (!m.value.is_object()) continue;
    const json::Value* c = m.value.find("Capability");
    // Text capabilities such as "1" bind like integers; any other type, or text that is not a
    // number, is skipped.
    std::optional<int64_t> cap = c && (c->is_int() || c->is_string()) ? to_int(c) : std::nullopt;
    if (!cap) continue;
    auto off = cap_offset.find(*cap);
    if (off == cap_offset.end()) continue;
    json::Value* obj = m.value.find("ObjectId");
    // A point with no ObjectId or a null one is unbound and stays so; only bound points are moved
    // to the zone.
    if (!obj || obj->is_null()) continue;
    *obj = json::Value(out.base + off->second);
    out.bound.emplace_back(*cap, out.base + off->second);
  }
  return out;
}

// Both required pieces are checked before anything is copied, so a refused template draws no ids
// from `alloc`.
BuiltZone build(int64_t zone, int64_t dev_id, int64_t load_id, int64_t room_id, std::string_view name,
                const json::Value& tpl_dev, const json::Value& tpl_load, Alloc& alloc,
                const CapOffset& cap_offset) {
  const json::Value* spec = tpl_dev.find("DeviceSpec");
  if (!spec || !spec->is_object()) throw PlanError(common::Message("native.template_no_device_spec"));
  const json::Value* load_id_text = tpl_load.find("$id");
  if (!load_id_text || !load_id_text->is_string()) throw PlanError(common::Message("native.template_load_no_id"));

  BuiltZone out;
  // The device is copied first, so its ids come before the load's: with a 13-object device and an
  // Alloc at 100, the device takes 100..112 and the load 113.
  out.device = copy_fresh(tpl_dev, alloc);
  auto& dev = out.device.as_object();
  dev.set("ID", dev_id);
  dev.set("name", name);
  // Binds the copy's spec, leaving the template's own object numbers alone.
  Binding b = bind_capabilities(*out.device.find("DeviceSpec"), zone, cap_offset);
  out.base = b.base;
  out.bound = std::move(b.bound);
  // The device's own room follows its load, as the move path keeps it.
  if (json::Value* own = dev.find("assignedRoomID"); own && own->is_int()) *own = json::Value(room_id);

  out.load = copy_fresh(tpl_load, alloc);
  auto& load = out.load.as_object();
  load.set("ID", load_id);
  load.set("parentDeviceID", dev_id);
  load.set("assignedRoomID", room_id);
  load.set("name", name);

  // Built from the copied load's fresh `$id`, so each zone's device names its own load and not the
  // template's.
  const json::Value ref = json::Object{{"$ref", *out.load.find("$id")}};
  dev.set("load", ref);
  // `load` and `loads` carry the same reference; both are overwritten whatever the template held
  // there.
  dev.set("loads", json::Array{ref});
  return out;
}

}  // namespace klimora::native_build
