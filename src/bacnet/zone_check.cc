#include "bacnet/zone_check.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/text.h"
#include "common/fail.h"
#include "controller/zone_lookup.h"

namespace klimora::bacnet {

namespace {

constexpr int OBJECTS_PER_ZONE = controller::ZONE_OBJECTS;

int64_t object_number(int64_t zone, int offset) { return controller::zone_first_object(zone) + offset; }

bool is_analog(uint16_t type) { return type == ANALOG_INPUT || type == ANALOG_OUTPUT || type == ANALOG_VALUE; }

ReadSpec spec_for(ObjectId id) {
  ReadSpec s{id, {PROP_OBJECT_TYPE, PROP_OBJECT_NAME, PROP_PRESENT_VALUE, PROP_STATUS_FLAGS}};
  if (is_analog(id.type)) s.properties.push_back(PROP_UNITS);
  return s;
}

// Where a number is missing under its expected type, these are asked for it.
constexpr uint16_t OTHER_TYPES[] = {ANALOG_INPUT,      ANALOG_OUTPUT,      ANALOG_VALUE,     BINARY_INPUT,
                                    BINARY_OUTPUT,     BINARY_VALUE,       MULTI_STATE_INPUT, MULTI_STATE_OUTPUT,
                                    MULTI_STATE_VALUE, INTEGER_VALUE,      LARGE_ANALOG_VALUE, POSITIVE_INTEGER_VALUE};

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

enum class Seen { THERE, ABSENT, UNREADABLE };

// The object is there when any property reads, or the device names an
// error of one of its properties; it is absent when the device answers
// "unknown object"; anything else (a reply that could not be taken, an
// error of the service) tells nothing.
Seen seen(const ObjectResult& r) {
  bool there = false;
  for (const PropertyResult& pr : r.properties) {
    if (pr.error && pr.error->first == ERROR_CLASS_OBJECT && pr.error->second == ERROR_CODE_UNKNOWN_OBJECT)
      return Seen::ABSENT;
    if (!pr.error || pr.error->first == ERROR_CLASS_PROPERTY) there = true;
  }
  return there ? Seen::THERE : Seen::UNREADABLE;
}

std::string unreadable_text(const ObjectResult& r) {
  for (const PropertyResult& pr : r.properties)
    if (pr.error && pr.error->first == ERROR_CLASS_COMMUNICATION && pr.error->second == ERROR_CODE_ABORT_SEGMENTATION)
      return "网关只肯分段应答，读不出";
  return "网关没有给出可用的应答，读不出";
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

std::string instance_text(std::optional<uint32_t> i) { return i ? std::to_string(*i) : std::string("?"); }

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
    case INTEGER_VALUE: return "IV";
    case LARGE_ANALOG_VALUE: return "LAV";
    case POSITIVE_INTEGER_VALUE: return "PIV";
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
    case INTEGER_VALUE: return "IV 整数值";
    case LARGE_ANALOG_VALUE: return "LAV 大模拟值";
    case POSITIVE_INTEGER_VALUE: return "PIV 正整数值";
    default: return "类型 " + std::to_string(type);
  }
}

std::optional<std::string> address_refusal(const std::string& address) {
  if (address.empty() || parse_endpoint(address)) return std::nullopt;
  return "网关地址 “" + address + "” 看不懂：请写 IP 或 IP:端口，如 192.168.1.50 或 192.168.1.50:47808";
}

namespace {

using Plan = std::map<int64_t, std::optional<uint32_t>>;

// The operator's text for an instance that did not answer.
std::string not_found_text(const std::optional<Endpoint>& at, std::optional<uint32_t> instance, const Search& search,
                           const std::string& port_note) {
  if (!search.twins.empty()) {
    std::string all = device_text(*search.device);
    for (const Device& d : search.twins) all += " 和 " + device_text(d);
    return "有两台设备都应答了 BACnet 设备实例 " + instance_text(instance) + "：" + all +
           "。不知道该读哪一台，请填写网关的 IP。";
  }
  if (!search.others.empty()) {
    std::string found;
    for (const Device& d : search.others)
      found += (found.empty() ? "" : "、") + std::to_string(d.instance);
    return "网关 " + endpoint_text(*at) + " 上应答的是 BACnet 设备实例 " + found + "，不是 CH 绑定的 " +
           instance_text(instance) + "；这台设备上的对象不算数。请核对网关地址或 CH 里的设备实例。";
  }
  if (at) {
    return "网关 " + endpoint_text(*at) + " 没有应答 BACnet 的 Who-Is" +
           (instance ? "（设备实例 " + std::to_string(*instance) + "）" : std::string()) +
           "。请确认地址、端口（默认 47808）和网关已通电并在同一网段。" + port_note;
  }
  return "本网段没有 BACnet 设备应答" + (instance ? "设备实例 " + std::to_string(*instance) + " 的 " : std::string()) +
         "Who-Is 广播。请填写网关的 IP。" + port_note;
}

void mark_unknown(ZoneCheck& z, const std::string& why) {
  for (ObjectCheck& o : z.objects)
    if (!o.known && o.trouble.empty()) o.trouble = why;
}

SiteCheck check_plan(Transport& transport, const std::string& address, const Plan& plan, ClientOptions options,
                     const CheckProgress& progress) {
  if (auto refusal = address_refusal(address)) throw common::Fail(*refusal);
  std::optional<Endpoint> at;
  if (!address.empty()) at = parse_endpoint(address);
  if (plan.empty()) throw common::Fail("区数超出范围：0");
  for (const auto& [zone, instance] : plan) {
    if (zone < 1 || object_number(zone, OBJECTS_PER_ZONE - 1) > MAX_INSTANCE - 1)
      throw common::Fail("区数超出范围：" + std::to_string(zone));
    if (instance && *instance >= MAX_INSTANCE) throw common::Fail("BACnet 设备实例超出范围：" + std::to_string(*instance));
  }
  std::string port_note;
  if (auto port = transport.local_port(); port && *port != BACNET_PORT)
    port_note = "本机 UDP " + std::to_string(BACNET_PORT) + " 端口被别的程序占着，这次用的是 " + std::to_string(*port) +
                "，以广播回答的设备听不到。";

  SiteCheck site;
  if (!port_note.empty()) site.notes.push_back(port_note);
  // The instances in order of their first zone, each with its zones.
  std::vector<std::pair<std::optional<uint32_t>, std::vector<size_t>>> groups;
  for (const auto& [zone, instance] : plan) {
    ZoneCheck zc;
    zc.zone = zone;
    zc.instance = instance;
    for (int off = 0; off < OBJECTS_PER_ZONE; ++off) {
      ObjectCheck o;
      o.number = object_number(zone, off);
      o.expected = expected_type(off);
      zc.objects.push_back(o);
    }
    site.zones.push_back(std::move(zc));
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& e) { return e.first == instance; });
    if (g == groups.end()) g = groups.insert(groups.end(), {instance, {}});
    g->second.push_back(site.zones.size() - 1);
  }
  const int64_t total = static_cast<int64_t>(site.zones.size());
  int64_t read_before = 0;  // zones of the devices already read
  auto tell = [&](int64_t n) {
    if (progress) progress(n, total);
  };

  Client client(transport, std::move(options));
  std::vector<std::string> fatal;  // why a device of the plan was not read
  bool any_found = false;
  for (auto& [instance, members] : groups) {
    DeviceCheck dc;
    dc.instance = instance.value_or(0);
    auto mark_group = [&](const std::string& why) {
      for (size_t i : members) mark_unknown(site.zones[i], why);
    };
    if (site.stopped) {
      mark_group("检查已停止，没有读");
      site.devices.push_back(dc);
      continue;
    }
    Search search;
    try {
      search = client.locate(at, instance);
    } catch (const NoAnswer&) {
    } catch (const Stopped&) {
      site.stopped = true;
      mark_group("检查已停止，没有读");
      site.devices.push_back(dc);
      continue;
    }
    if (!search.device || !search.twins.empty()) {
      const std::string why = not_found_text(at, instance, search, port_note);
      fatal.push_back(why);
      mark_group(why);
      site.devices.push_back(dc);
      continue;
    }
    Device dev = *search.device;
    any_found = true;
    dc.found = true;
    dc.instance = dev.instance;
    dc.address = device_text(dev);
    dc.vendor = dev.vendor;
    for (size_t i : members) site.zones[i].instance = dev.instance;

    std::vector<ReadSpec> specs;
    for (size_t i : members)
      for (const ObjectCheck& o : site.zones[i].objects)
        specs.push_back(spec_for(ObjectId{o.expected, static_cast<uint32_t>(o.number)}));
    std::map<uint64_t, ObjectResult> results;
    std::string broke;  // why the reading ended early
    try {
      const ObjectId device_id{DEVICE, dev.instance};
      auto about = client.read(dev, {ReadSpec{device_id, {PROP_OBJECT_NAME, PROP_VENDOR_NAME}}});
      if (auto it = about.find(object_key(device_id)); it != about.end()) {
        if (const Value* v = first_value(it->second, PROP_OBJECT_NAME)) dc.name = value_text(*v);
        if (const Value* v = first_value(it->second, PROP_VENDOR_NAME)) dc.vendor_name = value_text(*v);
      }
      client.read_into(dev, specs, results, [&](size_t done) { tell(read_before + static_cast<int64_t>(done) / OBJECTS_PER_ZONE); });
    } catch (const NoAnswer& e) {
      broke = "网关在读完之前不再应答，读不出";
      site.notes.push_back(std::string(e.what()) + "（设备实例 " + std::to_string(dev.instance) + " 读到一半）");
      if (results.empty()) {
        // Nothing at all came back for its objects: the device is not read.
        fatal.push_back(e.what());
      }
    } catch (const Stopped&) {
      site.stopped = true;
      broke = "检查已停止，没有读";
    }
    dc.read_multiple = dev.read_multiple;

    // Numbers not found under their type: ask the other common types.
    std::vector<ObjectCheck*> absent;
    std::vector<ReadSpec> probes;
    for (size_t i : members) {
      for (ObjectCheck& o : site.zones[i].objects) {
        auto it = results.find(object_key(ObjectId{o.expected, static_cast<uint32_t>(o.number)}));
        if (it == results.end()) {
          o.trouble = broke.empty() ? "没有读" : broke;
          continue;
        }
        const Seen s = seen(it->second);
        if (s == Seen::UNREADABLE) {
          o.trouble = unreadable_text(it->second);
          continue;
        }
        o.known = true;
        if (s == Seen::THERE) {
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
    if (!probes.empty() && broke.empty()) {
      std::map<uint64_t, ObjectResult> found;
      try {
        client.read_into(dev, probes, found);
      } catch (const NoAnswer&) {
      } catch (const Stopped&) {
        site.stopped = true;
      }
      for (ObjectCheck* o : absent) {
        for (uint16_t t : OTHER_TYPES) {
          if (t == o->expected) continue;
          auto it = found.find(object_key(ObjectId{t, static_cast<uint32_t>(o->number)}));
          if (it != found.end() && seen(it->second) == Seen::THERE) {
            o->found = t;
            take(*o, it->second);
            break;
          }
        }
      }
    }
    read_before += static_cast<int64_t>(members.size());
    site.devices.push_back(dc);
  }
  if (!any_found || (!fatal.empty() && groups.size() == 1 && zones_read(site) == 0 && !site.stopped)) {
    std::string text;
    for (const std::string& f : fatal) text += (text.empty() ? "" : "\n") + f;
    if (text.empty()) text = "检查已停止。";
    throw common::Fail(text);
  }
  for (const std::string& f : fatal)
    if (std::find(site.notes.begin(), site.notes.end(), f) == site.notes.end()) site.notes.push_back(f);
  if (site.stopped) site.notes.push_back("检查已停止：读完了 " + std::to_string(zones_read(site)) + " / " + std::to_string(total) + " 区。");
  const DeviceCheck& first = site.devices.front();
  site.address = first.address;
  site.instance = first.instance;
  site.device_name = first.name;
  site.vendor_name = first.vendor_name;
  site.vendor = first.vendor;
  site.read_multiple = true;
  for (const DeviceCheck& d : site.devices) site.read_multiple = site.read_multiple && d.read_multiple;
  return site;
}

}  // namespace

SiteCheck check_zones(Transport& transport, const std::string& address, const ZonePlan& plan, ClientOptions options,
                      const CheckProgress& progress) {
  Plan p;
  for (const auto& [zone, instance] : plan) p[zone] = instance;
  return check_plan(transport, address, p, std::move(options), progress);
}

SiteCheck check_site(Transport& transport, const std::string& address, std::optional<uint32_t> instance,
                     int64_t zones, ClientOptions options) {
  if (zones < 1 || object_number(zones, OBJECTS_PER_ZONE - 1) > MAX_INSTANCE - 1)
    throw common::Fail("区数超出范围：" + std::to_string(zones));
  Plan p;
  for (int64_t z = 1; z <= zones; ++z) p[z] = instance;
  return check_plan(transport, address, p, std::move(options), {});
}

int64_t zones_read(const SiteCheck& site) {
  int64_t n = 0;
  for (const ZoneCheck& z : site.zones)
    n += std::all_of(z.objects.begin(), z.objects.end(), [](const ObjectCheck& o) { return o.known; }) ? 1 : 0;
  return n;
}

size_t unknown(const SiteCheck& site) {
  size_t n = 0;
  for (const ZoneCheck& z : site.zones)
    for (const ObjectCheck& o : z.objects) n += o.known ? 0 : 1;
  return n;
}

size_t problems(const SiteCheck& site) {
  size_t n = 0;
  for (const ZoneCheck& z : site.zones)
    for (const ObjectCheck& o : z.objects) n += o.known && !o.exists ? 1 : 0;
  return n;
}

namespace {

// Zones with something to say that the summary names one by one.
constexpr size_t SUMMARY_ZONES = 10;

}  // namespace

std::string summary_line(const SiteCheck& site) {
  size_t whole = 0, told = 0, untold = 0, unread = 0;
  std::string rest;
  for (const ZoneCheck& z : site.zones) {
    std::string missing, wrong, unreadable;
    size_t unknown_here = 0;
    for (const ObjectCheck& o : z.objects) {
      if (o.exists) continue;
      if (!o.known) {
        ++unknown_here;
        unreadable += (unreadable.empty() ? "" : "、") + std::to_string(o.number);
      } else if (o.found) {
        wrong += (wrong.empty() ? "" : "、") + std::to_string(o.number) + " 是 " + type_name(*o.found) + "（应为 " +
                 type_name(o.expected) + "）";
      } else {
        missing += (missing.empty() ? "" : "、") + std::to_string(o.number);
      }
    }
    if (missing.empty() && wrong.empty() && unreadable.empty()) {
      ++whole;
      continue;
    }
    if (unknown_here == z.objects.size()) {
      ++unread;
      continue;
    }
    if (told == SUMMARY_ZONES) {
      ++untold;
      continue;
    }
    ++told;
    rest += "；第 " + std::to_string(z.zone) + " 区";
    std::string parts;
    if (!missing.empty()) parts += "缺 " + missing;
    if (!wrong.empty()) parts += (parts.empty() ? " " : "，") + wrong;
    if (!unreadable.empty()) parts += (parts.empty() ? "" : "，") + std::string("读不出 ") + unreadable;
    rest += parts;
  }
  if (untold) rest += "；另有 " + std::to_string(untold) + " 区缺对象、类型不对或读不出";
  if (unread) rest += "；" + std::to_string(unread) + " 区没有读出";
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

// Widths count terminal columns: a Chinese character takes two.
std::string pad(const std::string& s, size_t width) {
  const size_t cols = common::display_width(s);
  return cols >= width ? s + " " : s + std::string(width - cols, ' ');
}

}  // namespace

namespace {

std::string device_line(const DeviceCheck& d) {
  if (!d.found) return "BACnet 设备 " + std::to_string(d.instance) + "  没有找到\n";
  return "BACnet 设备 " + std::to_string(d.instance) + "  " + d.name + "  厂商 " +
         (d.vendor_name.empty() ? std::to_string(d.vendor) : d.vendor_name) + "  地址 " + d.address +
         (d.read_multiple ? "" : "  (不支持 ReadPropertyMultiple，已逐项读取)") + "\n";
}

json::Value value_json(const Value& v) {
  if (std::holds_alternative<float>(v)) {
    // The decimal a REAL stands for, not its double's expansion.
    return std::strtod(value_text(v).c_str(), nullptr);
  }
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* u = std::get_if<uint64_t>(&v); u && *u <= uint64_t{INT64_MAX}) return static_cast<int64_t>(*u);
  if (auto* e = std::get_if<Enumerated>(&v)) return static_cast<int64_t>(e->value);
  return value_text(v);
}

}  // namespace

std::string table_text(const SiteCheck& site) {
  std::string out;
  for (const DeviceCheck& d : site.devices) out += device_line(d);
  out += "\n";
  const bool per_zone = site.devices.size() > 1;
  out += pad("区", 4);
  if (per_zone) out += pad("设备实例", 10);
  out += pad("当前温度", 10) + pad("设定温度", 10);
  for (int off = 0; off < OBJECTS_PER_ZONE; ++off) out += pad("+" + std::to_string(off + 1), 4);
  out += "\n";
  for (const ZoneCheck& z : site.zones) {
    out += pad(fmt("%lld", static_cast<long long>(z.zone)), 4);
    if (per_zone) out += pad(instance_text(z.instance), 10);
    out += pad(shown_value(z.objects[0]), 10) + pad(shown_value(z.objects[1]), 10);
    for (const ObjectCheck& o : z.objects) out += pad(!o.known ? "?" : o.exists ? "✓" : o.found ? "≠" : "✗", 4);
    out += "\n";
  }
  out += "\n";
  for (const ZoneCheck& z : site.zones)
    for (const ObjectCheck& o : z.objects)
      if (o.known && !o.exists && o.found)
        out += fmt("%lld", static_cast<long long>(o.number)) + " 的类型是 " + type_name(*o.found) + "，应为 " +
               type_name(o.expected) + "\n";
  if (unknown(site)) out += "?：读不出或没有读，不算缺，也不算在。\n";
  for (const std::string& n : site.notes) out += n + "\n";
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
  json::Value devices = json::Value::array();
  for (const DeviceCheck& d : site.devices) {
    json::Value one = json::Value::object();
    one["instance"] = static_cast<int64_t>(d.instance);
    one["found"] = d.found;
    one["address"] = d.address;
    one["name"] = d.name;
    one["vendor"] = d.vendor_name.empty() ? std::to_string(d.vendor) : d.vendor_name;
    one["read_property_multiple"] = d.read_multiple;
    devices.as_array().push_back(std::move(one));
  }
  json::Value zones = json::Value::array();
  for (const ZoneCheck& z : site.zones) {
    json::Value zone = json::Value::object();
    zone["zone"] = z.zone;
    zone["instance"] = z.instance ? json::Value(static_cast<int64_t>(*z.instance)) : json::Value();
    json::Value objects = json::Value::array();
    for (const ObjectCheck& o : z.objects) {
      json::Value obj = json::Value::object();
      obj["number"] = o.number;
      obj["expected"] = type_code(o.expected);
      obj["type"] = o.found ? json::Value(type_code(*o.found)) : json::Value();
      // true or false only when the device said so
      obj["exists"] = o.known ? json::Value(o.exists) : json::Value();
      obj["unreadable"] = o.known ? json::Value() : json::Value(o.trouble);
      obj["name"] = o.found ? json::Value(o.name) : json::Value();
      obj["value"] = o.value ? value_json(*o.value) : json::Value();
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
  json::Value notes = json::Value::array();
  for (const std::string& n : site.notes) notes.as_array().push_back(n);
  json::Value out = json::Value::object();
  out["device"] = std::move(device);
  out["devices"] = std::move(devices);
  out["zones"] = std::move(zones);
  out["summary"] = summary_line(site);
  out["missing"] = static_cast<int64_t>(problems(site));
  out["unknown"] = static_cast<int64_t>(unknown(site));
  out["zones_read"] = zones_read(site);
  out["stopped"] = site.stopped;
  out["notes"] = std::move(notes);
  return out;
}

}  // namespace klimora::bacnet
