// The four configuration documents of one processor as the console holds
// them, in CLUSTER order: the order of reading and of writing everywhere.
#pragma once

#include <array>
#include <map>
#include <string>

#include "json/value.h"

namespace klimora::webui {

struct ClusterFile {
  const char* key;   // "climate", ...
  const char* path;  // on the processor
  const char* name;  // the file name
};

inline constexpr std::array<ClusterFile, 4> CLUSTER = {{
    {"climate", "/user/Data/Configuration/ClimateSystem.cfg", "ClimateSystem.cfg"},
    {"devices", "/user/Data/Configuration/Devices.cfg", "Devices.cfg"},
    {"system", "/user/Data/Configuration/SystemConfig.cfg", "SystemConfig.cfg"},
    {"locations", "/user/Data/Subsystem/Locations.json", "Locations.json"},
}};

struct Docs {
  json::Value climate, devices, system, locations;

  json::Value& by_key(std::string_view key);
  const json::Value& by_key(std::string_view key) const;
  // The four documents keyed by file name, as the planner takes them.
  json::Value by_file_name() const;
};

// File name -> the bytes exactly as read.
using RawFiles = std::map<std::string, std::string>;

}  // namespace klimora::webui
