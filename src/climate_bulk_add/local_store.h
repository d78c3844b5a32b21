// The two local stores of the bulk-add front end, in the program directory:
// the backup of the configuration files as read from a processor, taken
// before the first byte is written to it, and the profile that remembers the
// last host and SSH user (never a password).
//
// A backup never replaces an earlier one and never leaves the backup folder,
// whatever the host text holds.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace klimora::climate_bulk_add {

inline constexpr const char* BACKUP_DIR = "_备份";
inline constexpr const char* PROFILE_NAME = "_ch_tool_profile.json";

// The host as one file name component: "." -> "_" (10.0.0.5 -> 10_0_0_5),
// and path separators and characters a Windows file name cannot hold -> "_".
std::string host_dir_part(std::string_view host);

// Saves each (name, raw bytes) as a file of that name in a new directory
// <app_dir>/_备份/<host>-<stamp>-prebulk (a "-2", "-3", ... suffix when that
// name is taken) and returns its absolute path. Raises on any failure.
std::string backup_local(const std::string& app_dir, std::string_view host, std::string_view stamp,
                         const std::vector<std::pair<std::string, std::string>>& files);

// "host" and "user" of the profile file (other members ignored); empty when
// the file is missing, unreadable or not a JSON object.
std::map<std::string, std::string> load_profile(const std::string& path);
// Writes the file afresh with "host" and "user" only; failures are ignored.
void save_profile(const std::string& path, std::string_view host, std::string_view user);

}  // namespace klimora::climate_bulk_add
