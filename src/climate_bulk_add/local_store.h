// The profile of the bulk-add and delivery front ends, in the program
// directory: it remembers the last host and SSH user, never a password.
// (Their backups are the backup module's: controller/backup.h.)
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace klimora::climate_bulk_add {

inline constexpr const char* PROFILE_NAME = "_ch_tool_profile.json";

// "host" and "user" of the profile file (other members ignored); empty when
// the file is missing, unreadable or not a JSON object.
std::map<std::string, std::string> load_profile(const std::string& path);
// Writes the file afresh with "host" and "user" only; failures are ignored.
void save_profile(const std::string& path, std::string_view host, std::string_view user);

}  // namespace klimora::climate_bulk_add
