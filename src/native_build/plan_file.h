// A saved plan: what the installer asked for (zones, rooms, names), the
// SHA-256 of the four documents it was planned on, the processor they are
// of, and the counts the plan came to. Made at the office from a backup,
// opened on site after connecting: the same request is planned on what the
// processor holds then, and the base tells whether that is what the office
// saw. A plan file holds no password and no document text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/message.h"
#include "json/value.h"

namespace klimora::native_build {

// The plan format this program reads and writes; a file with a higher one
// came from a newer Klimora.
inline constexpr int64_t PLAN_FORMAT = 1;
inline constexpr const char* PLAN_FORMAT_KEY = "klimora_plan";
// A plan file is small; anything larger is not one.
inline constexpr size_t PLAN_FILE_MAX = 16u << 20;

struct RoomCount {
  int64_t id = 0;
  int64_t count = 0;
};

// The request, typed: the page's preview request and the command line's
// options come to this one value.
struct PlanRequest {
  int64_t zones = 0;
  std::vector<RoomCount> rooms;                     // zones per room, in the order given
  std::string prefix;                               // empty: names by room
  std::optional<std::vector<int64_t>> assign;       // one room per zone, when chosen zone by zone
  std::optional<std::vector<std::string>> names;    // one name per zone, when named zone by zone

  // The page's form: {"zones", "rooms": [{"id","count"}], "prefix", "assign", "names"}
  // (null for absent lists).
  json::Value to_json() const;
  // The same form back; raises common::Fail for a request of another shape.
  static PlanRequest from_json(const json::Value& v);
  // The room of each zone: `assign`, else the rooms filled one after another.
  std::vector<int64_t> zone_rooms() const;
  // Every room the request names, once, in first-named order.
  std::vector<int64_t> room_ids() const;
};

// What a plan came to.
struct PlanCounts {
  int64_t zones = 0, added = 0, existing = 0, changed = 0, on_machine = 0;
};

struct PlanFile {
  std::string version;    // the Klimora version that wrote it
  std::string processor;  // "host:port" the documents are of ("" unknown)
  std::string made;       // local time, "%Y-%m-%d %H:%M:%S"
  std::string source;     // what it was planned on: the backup folder or the processor
  std::map<std::string, std::string> base;  // file name -> SHA-256 of the bytes planned on
  PlanRequest request;
  PlanCounts counts;
};

// The file's bytes: compact UTF-8 JSON with a newline.
std::string plan_file_text(const PlanFile& plan);
// Reads a plan file's bytes. Raises common::Fail with the operator's text
// for bytes that are no plan, a plan from a newer Klimora, or one whose
// members are not of their kinds.
PlanFile read_plan_file(std::string_view bytes);
// The refusal of a plan made for another processor than `processor`
// ("host:port"); nullopt when it is for this one or names none.
std::optional<common::Message> other_processor_refusal(const PlanFile& plan, const std::string& processor);

// The zones, and how many are new, already there, changed, and on the processor in all.
common::Message counts_text(const PlanCounts& c);

}  // namespace klimora::native_build
