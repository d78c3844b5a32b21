// The four configuration documents of one processor as the console holds
// them, in CLUSTER order: the order of reading and of writing everywhere.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller/config_set.h"
#include "controller/paths.h"
#include "json/size_memo.h"
#include "json/value.h"

namespace klimora::webui {

using ClusterFile = controller::ConfigFile;
inline constexpr const auto& CLUSTER = controller::CONFIG_FILES;

// The documents and their raw bytes are the controller's ConfigSet: one
// reader and one set for the console and the command lines.
using Docs = controller::Documents;
using RawFiles = controller::RawFiles;

// What makes the four files unfit to be worked on or written
// (controller::document_problems). Connect refuses a processor whose
// documents show one; a restore refuses a backup whose files do, before
// anything is written; opening a copy refuses a folder whose files do.
inline std::vector<std::string> cluster_problems(const RawFiles& raw, Docs& docs, bool bytes) {
  return controller::document_problems(raw, docs, bytes);
}

}  // namespace klimora::webui
