// The HVAC gateway remembered per processor, in the program directory
// ("bacnet_gateways.json"), one file for the console and the command lines:
// the address the installer typed and
// what the last BACnet check found there (when, which object numbers it
// read, and which of them it confirmed on which device instance). No secret ever goes into this file. A
// missing or unreadable file means nothing is remembered; it is rewritten
// whole on every change.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "bacnet/zone_check.h"

namespace klimora::bacnet {

inline constexpr const char* GATEWAYS_FILE = "bacnet_gateways.json";

struct Remembered {
  std::string address;             // as typed ("" when a broadcast found it)
  std::string time;                // of the last check, "%Y-%m-%d %H:%M:%S"; "" when none ran
  std::string summary;             // its summary line
  std::set<int64_t> checked;       // object numbers whose state it read
  std::set<int64_t> confirmed;     // of those, there with the expected type
  std::map<int64_t, int64_t> confirmed_on;  // confirmed object -> the device instance it was read from
};

// The memory's file in the program directory. The console once kept it
// beside its host key store (`old_dir`); a file found there while the
// program directory has none is moved over, once. Should the move fail, the
// old file is the memory still.
std::filesystem::path gateways_file(const std::filesystem::path& app_dir, const std::filesystem::path& old_dir = {});

std::optional<Remembered> recall_gateway(const std::filesystem::path& file, const std::string& processor);
// Notes the address for the processor, and the check when one is given.
void remember_gateway(const std::filesystem::path& file, const std::string& processor, const std::string& address,
                      const SiteCheck* check, const std::string& time);

}  // namespace klimora::bacnet
