// Where the processor keeps what the link reads and writes.
//
// Paths only; never a place that is not the processor's own.
#pragma once

namespace klimora::controller {

inline constexpr const char* CFG = "/user/Data/Configuration/ClimateSystem.cfg";
inline constexpr const char* CLIMATE = CFG;
inline constexpr const char* DEV = "/user/Data/Configuration/Devices.cfg";
inline constexpr const char* DEVICES = DEV;
inline constexpr const char* SYS = "/user/Data/Configuration/SystemConfig.cfg";
inline constexpr const char* LOC = "/user/Data/Subsystem/Locations.json";
inline constexpr const char* LOCATIONS = LOC;
inline constexpr const char* DATA_DIR = "/user/Data";
inline constexpr const char* SCHEDULE_DIR = "/user/Data/ClimateSchedules";
inline constexpr const char* LKG_DIR = "/user/LastKnownGood";

}  // namespace klimora::controller
