// The BACnet thermostats a processor already holds, as the delivery wizard
// lists and counts them: climate devices whose registry record is a
// BACnet-TSTAT, in the climate document's order. Reads documents only.
#pragma once

#include <string>
#include <vector>

#include "json/value.h"

namespace klimora::deliver {

struct Thermostat {
  std::string name;      // the climate entry's name
  std::string id;        // its device id
  std::string instance;  // its BACnet device instance
};

// Climate devices of other makes never count, even with a BACnet object id;
// absent values stay empty.
std::vector<Thermostat> existing_thermostats(const json::Value& climate, const json::Value& devices);

}  // namespace klimora::deliver
