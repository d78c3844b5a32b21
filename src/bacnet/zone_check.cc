#include "bacnet/zone_check.h"

#include <cstdio>

#include "common/fail.h"

namespace klimora::bacnet {

namespace {

constexpr int OBJECTS_PER_ZONE = 7;

int64_t object_number(int64_t zone, int offset) { return 10000 + 100 * zone + 1 + offset; }

bool is_analog(uint16_t type) { return type == ANALOG_INPUT || type == ANALOG_OUTPUT || type == ANALOG_VALUE; }

ReadSpec spec_for(ObjectId id) {
  ReadSpec s{id, {PROP_OBJECT_TYPE, PROP_OBJECT_NAME, PROP_PRESENT_VALUE, PROP_STATUS_FLAGS}};
  if (is_analog(id.type)) s.properties.push_back(PROP_UNITS);
  return s;
}

// Where a number is missing under its expected type, these are asked for it.
constexpr uint16_t OTHER_TYPES[] = {ANALOG_INPUT,      ANALOG_OUTPUT,      ANALOG_VALUE,     BINARY_INPUT, BINARY_OUTPUT,
                                    BINARY_VALUE,      MULTI_STATE_INPUT,  MULTI_STATE_OUTPUT, MULTI_STATE_VALUE};

const PropertyResult* property_of(const ObjectResult& r, uint32_t p) {
  for (const PropertyResult& pr : r.properties)
    if (pr.property == p) return &pr;
  return nullptr;
}

const Value* first_value(const ObjectResult& r, uint32_t p) {
  const PropertyResult* pr = property_of(r, p);
  if (!pr || pr->error || pr->values.empty()) return nullptr;
  return &pr->values.front();
}

// The object is there when its object-type reads, or else any property
// does: a device that answers "unknown object" for it has no such object.
bool present(const ObjectResult& r) {
  bool any = false;
  for (const PropertyResult& pr : r.properties) {
    if (!pr.error && !pr.values.empty()) any = true;
    if (pr.error && pr.error->first == ERROR_CLASS_OBJECT && pr.error->second == ERROR_CODE_UNKNOWN_OBJECT) return false;
  }
  return any;
}

void take(ObjectCheck& o, const ObjectResult& r) {
  if (const Value* v = first_value(r, PROP_OBJECT_NAME)) o.name = value_text(*v);
  if (const Value* v = first_value(r, PROP_PRESENT_VALUE)) o.value = *v;
  if (const Value* v = first_value(r, PROP_UNITS))
    if (auto* e = std::get_if<Enumerated>(v)) o.units = e->value;
  if (const Value* v = first_value(r, PROP_STATUS_FLAGS))
    if (auto* b = std::get_if<BitString>(v)) o.status = *b;
}

std::string fmt(const char* f, long long a) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, a);
  return buf;
}

}  // namespace

uint16_t expected_type(int offset) {
  if (offset == 0) return ANALOG_INPUT;
  if (offset == 1) return ANALOG_VALUE;
  return MULTI_STATE_VALUE;
}

std::string type_code(uint16_t type) {
  switch (type) {
    case ANALOG_INPUT: return "AI";
    case ANALOG_OUTPUT: return "AO";
    case ANALOG_VALUE: return "AV";
    case BINARY_INPUT: return "BI";
    case BINARY_OUTPUT: return "BO";
    case BINARY_VALUE: return "BV";
    case MULTI_STATE_INPUT: return "MSI";
    case MULTI_STATE_OUTPUT: return "MSO";
    case MULTI_STATE_VALUE: return "MSV";
    default: return "type " + std::to_string(type);
  }
}

std::string type_name(uint16_t type) {
  switch (type) {
    case ANALOG_INPUT: return "AI 模拟输入";
    case ANALOG_OUTPUT: return "AO 模拟输出";
    case ANALOG_VALUE: return "AV 模拟值";
    case BINARY_INPUT: return "BI 二进制输入";
    case BINARY_OUTPUT: return "BO 二进制输出";
    case BINARY_VALUE: return "BV 二进制值";
    case MULTI_STATE_INPUT: return "MSI 多态输入";
    case MULTI_STATE_OUTPUT: return "MSO 多态输出";
    case MULTI_STATE_VALUE: return "MSV 多态值";
    default: return "类型 " + std::to_string(type);
  }
}

std::optional<std::string> address_refusal(const std::string& address) {
  if (address.empty() || parse_endpoint(address)) return std::nullopt;
  return "网关地址 “" + address + "” 看不懂：请写 IP 或 IP:端口，如 192.168.1.50 或 192.168.1.50:47808";
}

SiteCheck check_site(Transport& transport, const std::string& address, std::optional<uint32_t> instance,
                     int64_t zones, ClientOptions options) {
  if (auto refusal = address_refusal(address)) throw common::Fail(*refusal);
  std::optional<Endpoint> at;
  if (!address.empty()) at = parse_endpoint(address);
  if (zones < 1 || object_number(zones, OBJECTS_PER_ZONE - 1) > MAX_INSTANCE - 1)
    throw common::Fail("区数超出范围：" + std::to_string(zones));
  Client client(transport, options);
  std::optional<Device> dev;
  try {
    dev = client.find(at, instance);
  } catch (const NoAnswer& e) {
    throw common::Fail(e.what());
  }
  if (!dev) {
    if (at) {
      throw common::Fail("网关 " + endpoint_text(*at) +
                         " 没有应答 BACnet 的 Who-Is。请确认地址、端口（默认 47808）和网关已通电并在同一网段。");
    }
    throw common::Fail("本网段没有 BACnet 设备应答" +
                       (instance ? "设备实例 " + std::to_string(*instance) + " 的 " : std::string()) +
                       "Who-Is 广播。请填写网关的 IP。");
  }
  SiteCheck site;
  site.address = endpoint_text(dev->at);
  site.instance = dev->instance;
  site.vendor = dev->vendor;
  try {
    const ObjectId device_id{DEVICE, dev->instance};
    auto about = client.read(*dev, {ReadSpec{device_id, {PROP_OBJECT_NAME, PROP_VENDOR_NAME}}});
    if (auto it = about.find(object_key(device_id)); it != about.end()) {
      if (const Value* v = first_value(it->second, PROP_OBJECT_NAME)) site.device_name = value_text(*v);
      if (const Value* v = first_value(it->second, PROP_VENDOR_NAME)) site.vendor_name = value_text(*v);
    }

    std::vector<ReadSpec> specs;
    for (int64_t z = 1; z <= zones; ++z) {
      ZoneCheck zc;
      zc.zone = z;
      for (int off = 0; off < OBJECTS_PER_ZONE; ++off) {
        ObjectCheck o;
        o.number = object_number(z, off);
        o.expected = expected_type(off);
        zc.objects.push_back(o);
        specs.push_back(spec_for(ObjectId{o.expected, static_cast<uint32_t>(o.number)}));
      }
      site.zones.push_back(std::move(zc));
    }
    auto results = client.read(*dev, specs);

    // Numbers not found under their type: ask the other common types.
    std::vector<ObjectCheck*> absent;
    std::vector<ReadSpec> probes;
    for (ZoneCheck& zc : site.zones) {
      for (ObjectCheck& o : zc.objects) {
        auto it = results.find(object_key(ObjectId{o.expected, static_cast<uint32_t>(o.number)}));
        if (it != results.end() && present(it->second)) {
          o.found = o.expected;
          o.exists = true;
          take(o, it->second);
          continue;
        }
        absent.push_back(&o);
        for (uint16_t t : OTHER_TYPES)
          if (t != o.expected) probes.push_back(spec_for(ObjectId{t, static_cast<uint32_t>(o.number)}));
      }
    }
    if (!probes.empty()) {
      auto found = client.read(*dev, probes);
      for (ObjectCheck* o : absent) {
        for (uint16_t t : OTHER_TYPES) {
          if (t == o->expected) continue;
          auto it = found.find(object_key(ObjectId{t, static_cast<uint32_t>(o->number)}));
          if (it != found.end() && present(it->second)) {
            o->found = t;
            take(*o, it->second);
            break;
          }
        }
      }
    }
  } catch (const NoAnswer& e) {
    throw common::Fail(e.what());
  }
  site.read_multiple = dev->read_multiple;
  return site;
}

size_t problems(const SiteCheck& site) {
  size_t n = 0;
  for (const ZoneCheck& z : site.zones)
    for (const ObjectCheck& o : z.objects) n += o.exists ? 0 : 1;
  return n;
}

std::string summary_line(const SiteCheck& site) {
  size_t whole = 0;
  std::string rest;
  for (const ZoneCheck& z : site.zones) {
    std::string missing, wrong;
    for (const ObjectCheck& o : z.objects) {
      if (o.exists) continue;
      if (o.found) {
        wrong += (wrong.empty() ? "" : "、") + std::to_string(o.number) + " 是 " + type_name(*o.found) + "（应为 " +
                 type_name(o.expected) + "）";
      } else {
        missing += (missing.empty() ? "" : "、") + std::to_string(o.number);
      }
    }
    if (missing.empty() && wrong.empty()) {
      ++whole;
      continue;
    }
    rest += "；第 " + std::to_string(z.zone) + " 区";
    if (!missing.empty()) rest += "缺 " + missing;
    if (!wrong.empty()) rest += (missing.empty() ? " " : "，") + wrong;
  }
  return std::to_string(site.zones.size()) + " 区里 " + std::to_string(whole) + " 区的 7 个对象都在" + rest;
}

namespace {

std::string units_text(uint32_t units) {
  switch (units) {
    case 62: return "°C";
    case 64: return "°F";
    case 95: return "";
    default: return "(单位 " + std::to_string(units) + ")";
  }
}

// The value of an object of the expected type; another type's is no
// temperature.
std::string shown_value(const ObjectCheck& o) {
  if (!o.exists || !o.value) return "-";
  std::string s = value_text(*o.value);
  if (o.units) s += units_text(*o.units);
  return s;
}

// Widths count characters, not bytes.
std::string pad(const std::string& s, size_t width) {
  size_t chars = 0;
  for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
  return chars >= width ? s + " " : s + std::string(width - chars, ' ');
}

}  // namespace

std::string table_text(const SiteCheck& site) {
  std::string out = "BACnet 设备 " + std::to_string(site.instance) + "  " + site.device_name + "  厂商 " +
                    (site.vendor_name.empty() ? std::to_string(site.vendor) : site.vendor_name) + "  地址 " +
                    site.address + (site.read_multiple ? "" : "  (不支持 ReadPropertyMultiple，已逐项读取)") + "\n\n";
  out += pad("区", 4) + pad("当前温度", 10) + pad("设定温度", 10);
  for (int off = 0; off < OBJECTS_PER_ZONE; ++off) out += pad("+" + std::to_string(off + 1), 4);
  out += "\n";
  for (const ZoneCheck& z : site.zones) {
    out += pad(fmt("%lld", static_cast<long long>(z.zone)), 4) + pad(shown_value(z.objects[0]), 10) +
           pad(shown_value(z.objects[1]), 10);
    for (const ObjectCheck& o : z.objects) out += pad(o.exists ? "✓" : o.found ? "≠" : "✗", 4);
    out += "\n";
  }
  out += "\n";
  for (const ZoneCheck& z : site.zones)
    for (const ObjectCheck& o : z.objects)
      if (!o.exists && o.found)
        out += fmt("%lld", static_cast<long long>(o.number)) + " 的类型是 " + type_name(*o.found) + "，应为 " +
               type_name(o.expected) + "\n";
  out += summary_line(site) + "\n";
  return out;
}

json::Value site_json(const SiteCheck& site) {
  json::Value device = json::Value::object();
  device["instance"] = static_cast<int64_t>(site.instance);
  device["name"] = site.device_name;
  device["vendor"] = site.vendor_name.empty() ? std::to_string(site.vendor) : site.vendor_name;
  device["vendor_id"] = static_cast<int64_t>(site.vendor);
  device["address"] = site.address;
  device["read_property_multiple"] = site.read_multiple;
  json::Value zones = json::Value::array();
  for (const ZoneCheck& z : site.zones) {
    json::Value zone = json::Value::object();
    zone["zone"] = z.zone;
    json::Value objects = json::Value::array();
    for (const ObjectCheck& o : z.objects) {
      json::Value obj = json::Value::object();
      obj["number"] = o.number;
      obj["expected"] = type_code(o.expected);
      obj["type"] = o.found ? json::Value(type_code(*o.found)) : json::Value();
      obj["exists"] = o.exists;
      obj["name"] = o.found ? json::Value(o.name) : json::Value();
      json::Value value;
      if (o.value) {
        if (auto* f = std::get_if<float>(&*o.value)) {
          value = static_cast<double>(*f);
        } else if (auto* d = std::get_if<double>(&*o.value)) {
          value = *d;
        } else if (auto* u = std::get_if<uint64_t>(&*o.value); u && *u <= uint64_t{INT64_MAX}) {
          value = static_cast<int64_t>(*u);
        } else if (auto* e = std::get_if<Enumerated>(&*o.value)) {
          value = static_cast<int64_t>(e->value);
        } else {
          value = value_text(*o.value);
        }
      }
      obj["value"] = std::move(value);
      obj["units"] = o.units ? json::Value(static_cast<int64_t>(*o.units)) : json::Value();
      json::Value status;
      if (o.status) {
        status = json::Value::array();
        static const char* names[] = {"in_alarm", "fault", "overridden", "out_of_service"};
        for (size_t i = 0; i < o.status->bits.size() && i < 4; ++i)
          if (o.status->bits[i]) status.as_array().push_back(names[i]);
      }
      obj["status"] = std::move(status);
      objects.as_array().push_back(std::move(obj));
    }
    zone["objects"] = std::move(objects);
    zones.as_array().push_back(std::move(zone));
  }
  json::Value out = json::Value::object();
  out["device"] = std::move(device);
  out["zones"] = std::move(zones);
  out["summary"] = summary_line(site);
  out["missing"] = static_cast<int64_t>(problems(site));
  return out;
}

}  // namespace klimora::bacnet
