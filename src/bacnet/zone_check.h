// The BACnet check of a site: does the HVAC gateway expose each zone's seven
// objects (10000 + 100·n + 1 … + 7) with the types the thermostat binding
// expects (Analog Input, Analog Value, five Multi-state Values)? For every
// object: whether it is there, what type was found under its number, its
// name, present value, units (analog objects) and status flags. Only reads;
// the result is advisory and never stands in the way of a write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bacnet/client.h"
#include "json/value.h"

namespace klimora::bacnet {

struct ObjectCheck {
  int64_t number = 0;                 // the object's instance number
  uint16_t expected = 0;              // the type the binding expects
  std::optional<uint16_t> found;      // the type found under that number
  bool exists = false;                // found, and of the expected type
  std::string name;
  std::optional<Value> value;         // present value
  std::optional<uint32_t> units;      // BACnetEngineeringUnits
  std::optional<BitString> status;    // in-alarm, fault, overridden, out-of-service
};

struct ZoneCheck {
  int64_t zone = 0;
  std::vector<ObjectCheck> objects;  // offsets 0..6
};

struct SiteCheck {
  std::string address;  // the endpoint that answered, "a.b.c.d:port"
  uint32_t instance = 0;
  std::string device_name, vendor_name;
  uint32_t vendor = 0;
  bool read_multiple = true;  // false: the device refused ReadPropertyMultiple
  std::vector<ZoneCheck> zones;
};

// Object types of a zone by offset.
uint16_t expected_type(int offset);
// "AI", "AV", "MSV", … ("type 42" beyond the common ones).
std::string type_code(uint16_t type);
// The operator's name of a type ("AV 模拟值").
std::string type_name(uint16_t type);

// The operator's message for an address that is neither empty nor IP or
// IP:port; nullopt for one the check can use.
std::optional<std::string> address_refusal(const std::string& address);

// Finds the device (at `address`, or by a broadcast Who-Is for `instance`
// when address is empty) and checks zones 1..zones. Throws common::Fail with
// the operator's message when the address is malformed or nothing answers.
SiteCheck check_site(Transport& transport, const std::string& address, std::optional<uint32_t> instance,
                     int64_t zones, ClientOptions options = {});

// "16 区里 15 区的 7 个对象都在；第 9 区缺 10905、10906".
std::string summary_line(const SiteCheck& site);
// Objects that are missing or of the wrong type.
size_t problems(const SiteCheck& site);

// The table the command line prints, one line per zone, then the summary.
std::string table_text(const SiteCheck& site);

// The console's reply members: "device", "zones", "summary", "missing".
json::Value site_json(const SiteCheck& site);

}  // namespace klimora::bacnet
