// The four configuration documents of one processor as the console holds
// them, in CLUSTER order: the order of reading and of writing everywhere.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller/paths.h"
#include "json/size_memo.h"
#include "json/value.h"

namespace klimora::webui {

using ClusterFile = controller::ConfigFile;
inline constexpr const auto& CLUSTER = controller::CONFIG_FILES;

struct Docs {
  json::Value climate, devices, system, locations;
  // The climate document's largest `$id` as the reader learnt it, with the
  // document it was learnt from: it holds only while `climate` is still that
  // document, so a planner never walks the whole document for it again.
  struct LearntMaxId {
    json::Value of;
    int64_t max_id = 0;
  };
  std::optional<LearntMaxId> learnt_max_id;
  std::optional<int64_t> climate_max_id() const;
  // The written sizes of the documents as read, counted once, so that a
  // plan's sizes cost only the walk of what the plan changed.
  std::shared_ptr<const std::array<json::SizeMemo, 4>> size_memo;
  void count_sizes();
  // dumped_size(planned) of document i in CLUSTER order.
  size_t written_size(size_t i, const json::Value& planned) const;

  json::Value& by_key(std::string_view key);
  const json::Value& by_key(std::string_view key) const;
  // The four documents keyed by file name, as the planner takes them.
  json::Value by_file_name() const;
};

// File name -> the bytes exactly as read.
using RawFiles = std::map<std::string, std::string>;

// What makes the four files unfit to be worked on or written, one text each
// for the operator, in CLUSTER order: bytes that are no JSON, a document
// that is not one object and, with `bytes`, bytes that are not UTF-8 (the
// platform never writes such; on the processor the preview names them).
// Connect refuses a processor whose documents show one; a restore refuses a
// backup whose files do, before anything is written. `docs` holds the
// documents already parsed (null ones are parsed here from `raw`).
std::vector<std::string> cluster_problems(const RawFiles& raw, Docs& docs, bool bytes);

}  // namespace klimora::webui
