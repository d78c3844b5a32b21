/*
 * check_site and check_zones turn their input into a Plan mapping zone number to an optional
 * device instance, then hand it to check_plan. check_plan groups zones by instance and finds each
 * device through Client. It reads every object of those zones under its expected type, then asks
 * the other common types about numbers reported absent. Results go into a SiteCheck: per object
 * whether it is known, exists or was found under another type, plus one DeviceCheck per group and
 * a list of notes. zones_read, unknown, problems, summary_message, table_text and site_json then
 * work from that SiteCheck alone.
 */
#include "bacnet/zone_check.h"

#include <algorithm>
#include <cstdlib>

#include "common/text.h"
#include "common/fail.h"
#include "controller/zone_lookup.h"

namespace klimora::bacnet {

namespace {

constexpr int OBJECTS_PER_ZONE = controller::ZONE_OBJECTS;

// Object numbers of a zone run consecutively from controller::zone_first_object, one per offset.
int64_t object_number(int64_t zone, int offset) { return controller::zone_first_object(zone) + offset; }

bool is_analog(uint16_t type) { return type == ANALOG_INPUT || type == ANALOG_OUTPUT || type == ANALOG_VALUE; }

// Only analog types are asked for units, because the other types are read without PROP_UNITS.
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

// Gives null when the property is absent, carries an error, or has no values; otherwise it gives
// only the first value.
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
  // One "unknown object" error makes the object absent, even if another property read. An error of
  // any other class than property, with no property read, leaves it unreadable.
  bool there = false;
  for (const PropertyResult& pr : r.properties) {
    if (pr.error && pr.error->first == ERROR_CLASS_OBJECT && pr.error->second == ERROR_CODE_UNKNOWN_OBJECT)
      return Seen::ABSENT;
    // A property-class error counts as presence, since the device knows the object and only
    // refuses that property.
    if (!pr.error || pr.error->first == ERROR_CLASS_PROPERTY) there = true;
  }
  return there ? Seen::THERE : Seen::UNREADABLE;
}

// A segmentation abort on any property gets its own text; every other unusable reply shares the
// generic one.
common::Message unreadable_text(const ObjectResult& r) {
  for (const PropertyResult& pr : r.properties)
    if (pr.error && pr.error->first == ERROR_CLASS_COMMUNICATION && pr.error->second == ERROR_CODE_ABORT_SEGMENTATION)
      return common::Message("bacnet.object_segmented_only");
  return common::Message("bacnet.object_no_usable_reply");
}

// Fields are filled only from values of the expected kind: units only when enumerated, status only
// when a bit string. Anything else leaves the field as it was.
void take(ObjectCheck& o, const ObjectResult& r) {
  if (const Value* v = first_value(r, PROP_OBJECT_NAME)) o.name = value_text(*v);
  if (const Value* v = first_value(r, PROP_PRESENT_VALUE)) o.value = *v;
  if (const Value* v = first_value(r, PROP_UNITS))
    if (auto* e = std::get_if<Enumerated>(v)) o.units = e->value;
  if (const Value* v = first_value(r, PROP_STATUS_FLAGS))
    if (auto* b = std::get_if<BitString>(v)) o.status = *b;
}

std::string instance_text(std::optional<uint32_t> i) { return i ? std::to_string(*i) : std::string("?"); }

}  // namespace

// Offset 0 is read as the current value and offset 1 as the setpoint in table_text; every later
// offset expects a multi-state value.
uint16_t expected_type(int offset) {
  if (offset == 0) return ANALOG_INPUT;
  if (offset == 1) return ANALOG_VALUE;
  return MULTI_STATE_VALUE;
}

// Types outside the listed twelve get "type N" rather than a code.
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

common::Message type_name(uint16_t type) {
  switch (type) {
    case ANALOG_INPUT: return common::Message("bacnet.type_ai");
    case ANALOG_OUTPUT: return common::Message("bacnet.type_ao");
    case ANALOG_VALUE: return common::Message("bacnet.type_av");
    case BINARY_INPUT: return common::Message("bacnet.type_bi");
    case BINARY_OUTPUT: return common::Message("bacnet.type_bo");
    case BINARY_VALUE: return common::Message("bacnet.type_bv");
    case MULTI_STATE_INPUT: return common::Message("bacnet.type_msi");
    case MULTI_STATE_OUTPUT: return common::Message("bacnet.type_mso");
    case MULTI_STATE_VALUE: return common::Message("bacnet.type_msv");
    case INTEGER_VALUE: return common::Message("bacnet.type_iv");
    case LARGE_ANALOG_VALUE: return common::Message("bacnet.type_lav");
    case POSITIVE_INTEGER_VALUE: return common::Message("bacnet.type_piv");
    default: return common::Message("bacnet.type_other", {{"type", static_cast<int64_t>(type)}});
  }
}

// An empty address means a broadcast search and is accepted; only a non-empty address that
// parse_endpoint rejects is refused.
std::optional<common::Message> address_refusal(const std::string& address) {
  if (address.empty() || parse_endpoint(address)) return std::nullopt;
  return common::Message("bacnet.address_unreadable", {{"address", address}});
}

namespace {

using Plan = std::map<int64_t, std::optional<uint32_t>>;

common::Message zones_out_of_range(int64_t zones) {
  return common::Message("bacnet.zones_out_of_range", {{"zones", zones}});
}

// Two notes say the same when they read the same.
bool same(const common::Message& a, const common::Message& b) {
  // Messages are compared by their Chinese rendering, so two messages with different ids but the
  // same text count as one note.
  return a.render(common::Lang::zh) == b.render(common::Lang::zh);
}

// The operator's message for an instance that did not answer.
common::Message not_found_text(const std::optional<Endpoint>& at, std::optional<uint32_t> instance,
                               const Search& search, const common::Message& port_note) {
  // With twins, the located device and each twin are chained into one list for the message.
  if (!search.twins.empty()) {
    common::Message all = device_message(*search.device);
    for (const Device& d : search.twins)
      all = common::Message("bacnet.device_and_device", {{"first", all}, {"then", device_message(d)}});
    return common::Message("bacnet.instance_answered_twice", {{"instance", instance_text(instance)}, {"devices", all}});
  }
  if (!search.others.empty()) {
    std::vector<std::string> found;
    for (const Device& d : search.others) found.push_back(std::to_string(d.instance));
    return common::Message("bacnet.gateway_has_other_instance",
                           {{"gateway", endpoint_text(*at)}, {"found", found}, {"instance", instance_text(instance)}});
  }
  // The local port's note, when there is one, closes the message.
  const common::Message note =
      port_note.empty() ? port_note : common::Message("bacnet.note_after_sentence", {{"note", port_note}});
  // The wording depends on whether a gateway address was given and whether an instance was asked
  // for, which makes four messages.
  if (at)
    return instance ? common::Message("bacnet.gateway_no_i_am_for_instance",
                                      {{"gateway", endpoint_text(*at)}, {"instance", *instance}, {"note", note}})
                    : common::Message("bacnet.gateway_no_i_am", {{"gateway", endpoint_text(*at)}, {"note", note}});
  return instance ? common::Message("bacnet.broadcast_no_i_am_for_instance", {{"instance", *instance}, {"note", note}})
                  : common::Message("bacnet.broadcast_no_i_am", {{"note", note}});
}

// Only objects still unknown and without a reason get one, so a more specific earlier reason
// stays.
void mark_unknown(ZoneCheck& z, const common::Message& why) {
  for (ObjectCheck& o : z.objects)
    if (!o.known && o.trouble.empty()) o.trouble = why.text();
}

SiteCheck check_plan(Transport& transport, const std::string& address, const Plan& plan, ClientOptions options,
                     const CheckProgress& progress) {
  if (auto refusal = address_refusal(address)) throw common::Fail(*refusal);
  std::optional<Endpoint> at;
  if (!address.empty()) at = parse_endpoint(address);
  if (plan.empty()) throw common::Fail(zones_out_of_range(0));
  for (const auto& [zone, instance] : plan) {
    // A zone is accepted only if its last object number is at most MAX_INSTANCE - 1, since every
    // object number must also be a valid instance.
    if (zone < 1 || object_number(zone, OBJECTS_PER_ZONE - 1) > MAX_INSTANCE - 1)
      throw common::Fail(zones_out_of_range(zone));
    if (instance && *instance >= MAX_INSTANCE)
      throw common::Fail(common::Message("bacnet.instance_out_of_range", {{"instance", *instance}}));
  }
  common::Message port_note = common::Message::verbatim("");
  // A transport bound to some port other than 47808 may miss I-Am replies broadcast to 47808. The
  // note goes into the site notes and later into each not-found message.
  if (auto port = transport.local_port(); port && *port != BACNET_PORT)
    port_note = common::Message("bacnet.local_port_taken", {{"port", BACNET_PORT}, {"used", *port}});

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
  // Progress counts zones: read_before covers earlier groups and the callback adds whole zones of
  // the current one.
  auto tell = [&](int64_t n) {
    if (progress) progress(n, total);
  };

  Client client(transport, std::move(options));
  std::vector<common::Message> fatal;  // why a device of the plan was not read
  bool any_found = false;
  for (auto& [instance, members] : groups) {
    DeviceCheck dc;
    dc.instance = instance.value_or(0);
    auto mark_group = [&](const common::Message& why) {
      for (size_t i : members) mark_unknown(site.zones[i], why);
    };
    // Once stopped, each remaining group is only marked and given a not-found DeviceCheck, so
    // site.devices keeps one entry per group.
    if (site.stopped) {
      mark_group(common::Message("bacnet.object_not_read_stopped"));
      site.devices.push_back(dc);
      continue;
    }
    Search search;
    try {
      // No answer leaves search empty, and the not-found branch below reports it.
      search = client.locate(at, instance);
    } catch (const NoAnswer&) {
    } catch (const Stopped&) {
      site.stopped = true;
      mark_group(common::Message("bacnet.object_not_read_stopped"));
      site.devices.push_back(dc);
      continue;
    }
    // A device that answered twice is handled as not found, since the reads could go to either
    // one.
    if (!search.device || !search.twins.empty()) {
      const common::Message why = not_found_text(at, instance, search, port_note);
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
    // A zone planned without an instance takes the one that answered.
    for (size_t i : members) site.zones[i].instance = dev.instance;

    std::vector<ReadSpec> specs;
    for (size_t i : members)
      for (const ObjectCheck& o : site.zones[i].objects)
        specs.push_back(spec_for(ObjectId{o.expected, static_cast<uint32_t>(o.number)}));
    std::map<uint64_t, ObjectResult> results;
    std::optional<common::Message> broke;  // why the reading ended early
    try {
      const ObjectId device_id{DEVICE, dev.instance};
      // Device name and vendor are read first; a NoAnswer here lands in the same handler with
      // results still empty, which makes the device fatal.
      auto about = client.read(dev, {ReadSpec{device_id, {PROP_OBJECT_NAME, PROP_VENDOR_NAME}}});
      if (auto it = about.find(object_key(device_id)); it != about.end()) {
        if (const Value* v = first_value(it->second, PROP_OBJECT_NAME)) dc.name = value_text(*v);
        if (const Value* v = first_value(it->second, PROP_VENDOR_NAME)) dc.vendor_name = value_text(*v);
      }
      // Integer division by OBJECTS_PER_ZONE reports only whole zones of this group.
      client.read_into(dev, specs, results, [&](size_t done) { tell(read_before + static_cast<int64_t>(done) / OBJECTS_PER_ZONE); });
    } catch (const NoAnswer& e) {
      broke = common::Message("bacnet.object_gateway_fell_silent");
      site.notes.push_back(
          common::Message("bacnet.fell_silent_halfway", {{"why", e.message}, {"instance", dev.instance}}));
      // An early break with some results counts only as a note; a group with no results at all
      // counts as a device not read.
      if (results.empty()) {
        // Nothing at all came back for its objects: the device is not read.
        fatal.push_back(e.message);
      }
    } catch (const Stopped&) {
      site.stopped = true;
      broke = common::Message("bacnet.object_not_read_stopped");
    }
    // Copied after the reads, from dev as it stands once the client is done with it.
    dc.read_multiple = dev.read_multiple;

    // Numbers not found under their type: ask the other common types.
    std::vector<ObjectCheck*> absent;
    std::vector<ReadSpec> probes;
    for (size_t i : members) {
      for (ObjectCheck& o : site.zones[i].objects) {
        auto it = results.find(object_key(ObjectId{o.expected, static_cast<uint32_t>(o.number)}));
        // No reply for the object: it stays unknown, and the reason says whether reading broke
        // off.
        if (it == results.end()) {
          o.trouble = (broke ? *broke : common::Message("bacnet.object_not_read")).text();
          continue;
        }
        const Seen s = seen(it->second);
        if (s == Seen::UNREADABLE) {
          o.trouble = unreadable_text(it->second).text();
          continue;
        }
        // Both "there" and "absent" are answers from the device, so either makes the object known.
        o.known = true;
        if (s == Seen::THERE) {
          o.found = o.expected;
          o.exists = true;
          take(o, it->second);
          continue;
        }
        // An absent number is probed under each other type in OTHER_TYPES, which is eleven extra
        // reads per number.
        absent.push_back(&o);
        for (uint16_t t : OTHER_TYPES)
          if (t != o.expected) probes.push_back(spec_for(ObjectId{t, static_cast<uint32_t>(o.number)}));
      }
    }
    // The probes run only when the main reading finished; after a break or a stop, absent objects
    // stay absent with no type found.
    if (!probes.empty() && !broke) {
      std::map<uint64_t, ObjectResult> found;
      try {
        client.read_into(dev, probes, found);
      } catch (const NoAnswer&) {
      } catch (const Stopped&) {
        site.stopped = true;
      }
      // The first type in OTHER_TYPES order under which the number is there wins. exists stays
      // false, so the object counts as a wrong-type problem.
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
  // The check fails outright when no device was found at all. It also fails for a single group
  // that was not read, with no whole zone, unless the user stopped it. Otherwise the failures
  // become notes and the partial result is returned.
  if (!any_found || (!fatal.empty() && groups.size() == 1 && zones_read(site) == 0 && !site.stopped)) {
    // Here no device was found and none failed, which happens only when every group was skipped by
    // a stop.
    if (fatal.empty()) throw common::Fail(common::Message("bacnet.check_stopped"));
    // One line per device that was not read.
    common::Message why = fatal.front();
    for (size_t i = 1; i < fatal.size(); ++i)
      why = common::Message("bacnet.devices_not_read", {{"first", why}, {"then", fatal[i]}});
    throw common::Fail(why);
  }
  // Fatal reasons join the notes unless a note already reads the same.
  for (const common::Message& f : fatal)
    if (std::none_of(site.notes.begin(), site.notes.end(), [&](const common::Message& n) { return same(n, f); }))
      site.notes.push_back(f);
  if (site.stopped)
    site.notes.push_back(common::Message("bacnet.check_stopped_after", {{"read", zones_read(site)}, {"zones", total}}));
  // site.devices has one entry per group, and at least one because the plan is not empty. The
  // site-level device fields come from the first group.
  const DeviceCheck& first = site.devices.front();
  site.address = first.address;
  site.instance = first.instance;
  site.device_name = first.name;
  site.vendor_name = first.vendor_name;
  site.vendor = first.vendor;
  site.read_multiple = true;
  // The site counts as read-multiple only when every device was.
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
  // Checked here before the loop, so a huge or negative count fails with its own number and never
  // builds a map of that many zones.
  if (zones < 1 || object_number(zones, OBJECTS_PER_ZONE - 1) > MAX_INSTANCE - 1)
    throw common::Fail(zones_out_of_range(zones));
  Plan p;
  for (int64_t z = 1; z <= zones; ++z) p[z] = instance;
  return check_plan(transport, address, p, std::move(options), {});
}

int64_t zones_read(const SiteCheck& site) {
  int64_t n = 0;
  // A zone counts as read only when every one of its objects is known.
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

// parts[0] is a placeholder, replaced after the loop once the count of whole zones is known. Each
// zone is whole, fully unread, named (up to SUMMARY_ZONES), or counted among the untold. In the
// test data, 2 zones give whole 0, zone 1 naming 10105 as missing, and zone 2 listing five
// unreadable numbers.
common::Message summary_message(const SiteCheck& site) {
  size_t whole = 0, told = 0, untold = 0, unread = 0;
  std::vector<common::Message> parts{common::Message::verbatim("")};
  for (const ZoneCheck& z : site.zones) {
    std::vector<std::string> missing, unreadable;
    std::vector<common::Message> wrong;
    size_t unknown_here = 0;
    for (const ObjectCheck& o : z.objects) {
      if (o.exists) continue;
      if (!o.known) {
        ++unknown_here;
        unreadable.push_back(std::to_string(o.number));
      } else if (o.found) {
        wrong.push_back(common::Message("bacnet.summary_wrong_type",
                                        {{"object", o.number}, {"found", type_name(*o.found)},
                                         {"expected", type_name(o.expected)}}));
      } else {
        missing.push_back(std::to_string(o.number));
      }
    }
    // No missing, wrong or unreadable object means every object exists.
    if (missing.empty() && wrong.empty() && unreadable.empty()) {
      ++whole;
      continue;
    }
    // A zone with nothing known is only counted, not listed object by object.
    if (unknown_here == z.objects.size()) {
      ++unread;
      continue;
    }
    if (told == SUMMARY_ZONES) {
      ++untold;
      continue;
    }
    ++told;
    // What is wrong with the zone, each kind after the one before.
    std::optional<common::Message> said;
    auto say = [&](common::Message m) {
      said = said ? common::Message("bacnet.summary_and", {{"first", *said}, {"then", std::move(m)}}) : std::move(m);
    };
    if (!missing.empty()) say(common::Message("bacnet.summary_missing", {{"objects", missing}}));
    if (!wrong.empty()) say(common::Message("bacnet.summary_wrong", {{"objects", wrong}}));
    if (!unreadable.empty()) say(common::Message("bacnet.summary_unreadable", {{"objects", unreadable}}));
    // A zone whose first word is an object number: Chinese sets it apart.
    const bool number_first = missing.empty() && !wrong.empty();
    parts.push_back(common::Message(number_first ? "bacnet.summary_zone_number_first" : "bacnet.summary_zone",
                                    {{"zone", z.zone}, {"what", *said}}));
  }
  if (untold) parts.push_back(common::Message("bacnet.summary_more_zones", {{"n", untold}}));
  if (unread) parts.push_back(common::Message("bacnet.summary_zones_not_read", {{"n", unread}}));
  parts.front() = common::Message("bacnet.summary_whole", {{"zones", site.zones.size()}, {"whole", whole}});
  return common::Message::sequence(std::move(parts));
}

std::string summary_line(const SiteCheck& site) { return summary_message(site).text(); }

namespace {

// Units 62 and 64 are shown as °C and °F and 95 as nothing; any other code goes through a generic
// message.
std::string units_text(uint32_t units, common::Lang lang) {
  switch (units) {
    case 62: return "°C";
    case 64: return "°F";
    case 95: return "";
    default: return common::Message("bacnet.units_other", {{"units", units}}).render(lang);
  }
}

// The value of an object of the expected type; another type's is no
// temperature.
std::string shown_value(const ObjectCheck& o, common::Lang lang) {
  // "-" covers both a missing object and one of another type, whose value is not the expected one.
  if (!o.exists || !o.value) return "-";
  std::string s = value_text(*o.value);
  if (o.units) s += units_text(*o.units, lang);
  return s;
}

// Widths count terminal columns: a Chinese character takes two.
std::string pad(const std::string& s, size_t width) {
  const size_t cols = common::display_width(s);
  // An overlong cell still gets one space, so columns never run together.
  return cols >= width ? s + " " : s + std::string(width - cols, ' ');
}

// A column as wide as `least`, or wider when its title needs it.
size_t column_width(const std::string& title, size_t least) {
  return std::max(least, common::display_width(title) + 1);
}

}  // namespace

namespace {

std::string device_line(const DeviceCheck& d, common::Lang lang) {
  if (!d.found) return common::Message("bacnet.table_device_not_found", {{"instance", d.instance}}).render(lang) + "\n";
  common::Message line("bacnet.table_device",
                       {{"instance", d.instance},
                        {"name", d.name},
                        {"vendor", d.vendor_name.empty() ? std::to_string(d.vendor) : d.vendor_name},
                        {"address", d.address}});
  // A note is appended for a device that was read one property at a time.
  if (!d.read_multiple) line = common::Message::sequence({line, common::Message("bacnet.table_device_one_by_one")});
  return line.render(lang) + "\n";
}

json::Value value_json(const Value& v) {
  if (std::holds_alternative<float>(v)) {
    // The decimal a REAL stands for, not its double's expansion.
    return std::strtod(value_text(v).c_str(), nullptr);
  }
  if (auto* d = std::get_if<double>(&v)) return *d;
  // Unsigned values above INT64_MAX, such as 2^63, fall through to text; so do all alternatives
  // not listed here.
  if (auto* u = std::get_if<uint64_t>(&v); u && *u <= uint64_t{INT64_MAX}) return static_cast<int64_t>(*u);
  if (auto* e = std::get_if<Enumerated>(&v)) return static_cast<int64_t>(e->value);
  return value_text(v);
}

}  // namespace

std::string table_text(const SiteCheck& site, common::Lang lang) {
  auto say = [lang](std::string_view id) { return common::Message(id).render(lang); };
  std::string out;
  for (const DeviceCheck& d : site.devices) out += device_line(d, lang);
  out += "\n";
  // The instance column appears only when the plan spans more than one device.
  const bool per_zone = site.devices.size() > 1;
  const std::string zone_title = say("bacnet.table_zone"), instance_title = say("bacnet.table_instance"),
                    current_title = say("bacnet.table_current"), setpoint_title = say("bacnet.table_setpoint");
  const size_t zone_w = column_width(zone_title, 4), instance_w = column_width(instance_title, 10),
               current_w = column_width(current_title, 10), setpoint_w = column_width(setpoint_title, 10);
  out += pad(zone_title, zone_w);
  if (per_zone) out += pad(instance_title, instance_w);
  out += pad(current_title, current_w) + pad(setpoint_title, setpoint_w);
  // Object columns are titled +1, +2, and so on, one per offset in the zone.
  for (int off = 0; off < OBJECTS_PER_ZONE; ++off) out += pad("+" + std::to_string(off + 1), 4);
  out += "\n";
  for (const ZoneCheck& z : site.zones) {
    out += pad(std::to_string(z.zone), zone_w);
    if (per_zone) out += pad(instance_text(z.instance), instance_w);
    out += pad(shown_value(z.objects[0], lang), current_w) + pad(shown_value(z.objects[1], lang), setpoint_w);
    // The symbols are "?" for unknown, "✓" for present, "≠" for found under another type and "✗"
    // for absent.
    for (const ObjectCheck& o : z.objects) out += pad(!o.known ? "?" : o.exists ? "✓" : o.found ? "≠" : "✗", 4);
    out += "\n";
  }
  out += "\n";
  // Each wrong-type object gets its own line under the table, naming both types.
  for (const ZoneCheck& z : site.zones)
    for (const ObjectCheck& o : z.objects)
      if (o.known && !o.exists && o.found)
        out += common::Message("bacnet.table_wrong_type", {{"object", o.number},
                                                           {"found", type_name(*o.found)},
                                                           {"expected", type_name(o.expected)}})
                   .render(lang) +
               "\n";
  if (unknown(site)) out += say("bacnet.table_unknown_legend") + "\n";
  for (const common::Message& n : site.notes) out += n.render(lang) + "\n";
  out += summary_message(site).render(lang) + "\n";
  return out;
}

json::Value site_json(const SiteCheck& site, common::Lang lang) {
  json::Value device = json::Value::object();
  // The top-level "device" repeats the first group's device, as set at the end of check_plan.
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
      // Unknown objects carry their reason; known ones get null.
      obj["unreadable"] = o.known ? json::Value() : json::Value(o.trouble);
      obj["name"] = o.found ? json::Value(o.name) : json::Value();
      obj["value"] = o.value ? value_json(*o.value) : json::Value();
      obj["units"] = o.units ? json::Value(static_cast<int64_t>(*o.units)) : json::Value();
      json::Value status;
      if (o.status) {
        status = json::Value::array();
        static const char* names[] = {"in_alarm", "fault", "overridden", "out_of_service"};
        // Only the first four bits are named, in order, and any further bits are ignored.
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
  for (const common::Message& n : site.notes) notes.as_array().push_back(n.render(lang));
  json::Value out = json::Value::object();
  out["device"] = std::move(device);
  out["devices"] = std::move(devices);
  out["zones"] = std::move(zones);
  out["summary"] = summary_message(site).render(lang);
  // "missing" counts wrong-type objects too, as problems() does.
  out["missing"] = static_cast<int64_t>(problems(site));
  out["unknown"] = static_cast<int64_t>(unknown(site));
  out["zones_read"] = zones_read(site);
  out["stopped"] = site.stopped;
  out["notes"] = std::move(notes);
  return out;
}

}  // namespace klimora::bacnet
