// The four configuration documents of one processor as the console holds
// them, in CLUSTER order: the order of reading and of writing everywhere.
#pragma once

#include <array>
#include <map>
#include <string>

#include "controller/paths.h"
#include "json/value.h"

namespace klimora::webui {

using ClusterFile = controller::ConfigFile;
inline constexpr const auto& CLUSTER = controller::CONFIG_FILES;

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
