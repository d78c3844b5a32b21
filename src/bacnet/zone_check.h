// The BACnet check of a site: does the BACnet device each zone's binding
// names (its device instance) expose the zone's seven objects (10000 +
// 100·n + 1 … + 7) with the types the thermostat binding expects (Analog
// Input, Analog Value, five Multi-state Values)? For every object: whether it
// is there, what type was found under its number, its name, present value,
// units (analog objects) and status flags, or why it could not be read. A
// device with another instance never confirms anything. Only reads; the
// result is advisory and never stands in the way of a write.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bacnet/client.h"
#include "common/message.h"
#include "json/value.h"

namespace klimora::bacnet {

struct ObjectCheck {
  int64_t number = 0;                 // the object's instance number
  uint16_t expected = 0;              // the type the binding expects
  std::optional<uint16_t> found;      // the type found under that number
  bool exists = false;                // found, and of the expected type
  // Whether `exists` and `found` are what the device said; when not, why
  // (the reply could not be taken, the device fell silent, the check was
  // stopped, the device was not found), said in the language of the thread
  // that ran the check.
  bool known = false;
  std::string trouble;
  std::string name;
  std::optional<Value> value;         // present value
  std::optional<uint32_t> units;      // BACnetEngineeringUnits
  std::optional<BitString> status;    // in-alarm, fault, overridden, out-of-service
};

struct ZoneCheck {
  int64_t zone = 0;
  std::optional<uint32_t> instance;  // the device instance its binding names
  std::vector<ObjectCheck> objects;  // offsets 0..6
};

// One device the check read, or looked for.
struct DeviceCheck {
  uint32_t instance = 0;
  bool found = false;
  std::string address;  // where it answered, "a.b.c.d:port" (and its network behind a router)
  std::string name, vendor_name;
  uint32_t vendor = 0;
  bool read_multiple = true;  // false: the device refused ReadPropertyMultiple
};

struct SiteCheck {
  // The first device found (or looked for): the one of a site whose zones
  // all share one instance.
  std::string address;  // the endpoint that answered, "a.b.c.d:port"
  uint32_t instance = 0;
  std::string device_name, vendor_name;
  uint32_t vendor = 0;
  bool read_multiple = true;  // false: the device refused ReadPropertyMultiple
  std::vector<DeviceCheck> devices;
  std::vector<common::Message> notes;  // for the operator: the local port, a device not found or gone silent, a stop
  bool stopped = false;
  std::vector<ZoneCheck> zones;
};

// The zones to check and the device instance each one's binding names.
using ZonePlan = std::map<int64_t, uint32_t>;

// Zones read so far of all, as the check goes.
using CheckProgress = std::function<void(int64_t read, int64_t total)>;

// Object types of a zone by offset.
uint16_t expected_type(int offset);
// "AI", "AV", "MSV", … ("type 42" beyond the common ones).
std::string type_code(uint16_t type);
// The operator's name of a type ("AV 模拟值" in Chinese).
common::Message type_name(uint16_t type);

// The operator's message for an address that is neither empty nor IP or
// IP:port; nullopt for one the check can use.
std::optional<common::Message> address_refusal(const std::string& address);

// Finds each device of the plan (at `address`, or by a broadcast Who-Is
// for its instance when address is empty) and checks its zones. Throws
// common::Fail with the operator's message when the address is malformed,
// when no device of the plan answers (naming the instance that answered in
// its place), or when two devices answer for one instance. A device that
// falls silent, one not found beside others that were, and a stop leave
// their objects unknown; what was read is kept.
SiteCheck check_zones(Transport& transport, const std::string& address, const ZonePlan& plan,
                      ClientOptions options = {}, const CheckProgress& progress = {});

// Zones 1..zones on one device: `instance`, or whichever device answers at
// the address when absent.
SiteCheck check_site(Transport& transport, const std::string& address, std::optional<uint32_t> instance,
                     int64_t zones, ClientOptions options = {});

// "16 区里 15 区的 7 个对象都在；第 9 区缺 10905、10906" in Chinese. Beyond
// ten zones with something to say, the rest are counted.
common::Message summary_message(const SiteCheck& site);
// The same in the thread's current language.
std::string summary_line(const SiteCheck& site);
// Objects that are missing or of the wrong type.
size_t problems(const SiteCheck& site);
// Objects whose state is not known.
size_t unknown(const SiteCheck& site);
// Zones whose seven objects were all read.
int64_t zones_read(const SiteCheck& site);

// The table the command line prints, one line per zone, then the summary,
// in `lang` (columns padded by display width).
std::string table_text(const SiteCheck& site, common::Lang lang = common::current_lang());

// The console's reply members: "device", "zones", "summary", "missing"; the
// texts in `lang`.
json::Value site_json(const SiteCheck& site, common::Lang lang = common::current_lang());

}  // namespace klimora::bacnet
