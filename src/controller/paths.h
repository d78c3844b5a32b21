// Where the processor keeps what the link reads and writes, and the fixed
// names and numbers its documents use. One place for each: every part of the
// tool takes them from here.
//
// Constants only; never a place that is not the processor's own.
#pragma once

#include <array>
#include <cstdint>

namespace klimora::controller {

inline constexpr const char* CLIMATE = "/user/Data/Configuration/ClimateSystem.cfg";
inline constexpr const char* DEVICES = "/user/Data/Configuration/Devices.cfg";
inline constexpr const char* SYSTEM = "/user/Data/Configuration/SystemConfig.cfg";
inline constexpr const char* LOCATIONS = "/user/Data/Subsystem/Locations.json";
inline constexpr const char* DATA_DIR = "/user/Data";
inline constexpr const char* SCHEDULE_DIR = "/user/Data/ClimateSchedules";
inline constexpr const char* LKG_DIR = "/user/LastKnownGood";

// The four configuration documents, in the order of reading and of writing.
struct ConfigFile {
  const char* key;   // "climate", ... as the console names the documents
  const char* path;  // on the processor
  const char* name;  // the file name
};
inline constexpr std::array<ConfigFile, 4> CONFIG_FILES = {{
    {"climate", CLIMATE, "ClimateSystem.cfg"},
    {"devices", DEVICES, "Devices.cfg"},
    {"system", SYSTEM, "SystemConfig.cfg"},
    {"locations", LOCATIONS, "Locations.json"},
}};

// The internal BACnet gateway every native thermostat hangs from, and the
// key it is filed under in the id-keyed tables.
inline constexpr int64_t BACNET_GATEWAY = -8;
inline constexpr const char* BACNET_GATEWAY_KEY = "-8";
// The whole-house location: a summary row, never a room of its own.
inline constexpr int64_t WHOLE_HOUSE_ID = 1001;
// The registry model of a BACnet thermostat.
inline constexpr const char* THERMOSTAT_MODEL = "BACnet-TSTAT";

}  // namespace klimora::controller
