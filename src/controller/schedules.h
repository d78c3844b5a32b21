// The climate schedule files: one per climate load, without which the
// platform discards its whole configuration at start.
//
// Forming a schedule and choosing which loads get one need no link. A file
// that already holds a load's events is never overwritten unless that load
// was created by the same write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "controller/replace.h"
#include "controller/sftp_client.h"
#include "json/value.h"

namespace klimora::controller {

inline constexpr const char* SCHEDULE_TYPE =
    "Crestron.Seawolf.ClimateSchedulerSerializationTarget, Crestron.Seawolf";
inline constexpr const char* SCHEDULE_DICT_TYPE =
    "System.Collections.Generic.Dictionary`2[[System.Int32, mscorlib],"
    "[Crestron.Seawolf.SerializableClimateSchedulerEvent, Crestron.Seawolf]], mscorlib";
inline constexpr const char* SCHEDULE_PREFIX = "ClimateScheduler_";
inline constexpr const char* SCHEDULE_SUFFIX = ".dat";
inline constexpr uint32_t SCHEDULE_DIR_MODE = 02775;
inline constexpr uint32_t NATIVE_SCHEDULE_MODE = 02775;
inline constexpr uint32_t CLONE_SCHEDULE_MODE = 0664;

// "ClimateScheduler_<id>.dat" and its full path in `dir`.
std::string schedule_file_name(int64_t load_id);
std::string schedule_path(int64_t load_id, std::string_view dir);
std::string schedule_path(int64_t load_id);  // in SCHEDULE_DIR

// The empty schedule of a load as a document.
json::Value empty_schedule(int64_t load_id);
// A template schedule copied for another load, its events renumbered
// L+1, L+2, ... in their old order; every other member unchanged.
json::Value renumber_schedule(const json::Value& tmpl, int64_t load_id);

// Native planner: the empty schedule in the compact written form.
std::string schedule_blob(int64_t load_id);
// Clone engine: the template renumbered for the load (or the empty schedule
// without one), in the spaced form, as UTF-8 bytes.
std::string schedule_blob(int64_t load_id, const std::optional<json::Value>& tmpl);

// Makes sure SCHEDULE_DIR exists: when missing it is created with mode 02775
// (a failed mode change is ignored) and, with `copy_data_owner` (the clone
// engine), given the owner and group of /user/Data, failures ignored.
// Returns whether it created the directory.
bool ensure_schedule_dir(SftpClient& sftp, bool copy_data_owner = false);

// Native rule: which loads of the written ClimateSystem.cfg get a new empty
// schedule. `created`: loads created by this write; `listing`: the names in
// SCHEDULE_DIR, or none when the listing failed. Ascending load ids.
std::vector<int64_t> loads_needing_schedule(const json::Value& climate, const std::set<int64_t>& created,
                                            const std::optional<std::vector<std::string>>& listing);

// Native path after the documents are written, inside their transaction:
// ensures the directory, applies the rule, writes each file and sets mode
// 02775 (failures ignored). Returns the paths written.
std::vector<std::string> write_native_schedules(TransactionFiles& tx, const json::Value& climate,
                                                const std::set<int64_t>& created);

// Clone engine, inside the documents' transaction: one schedule per new
// load, in the given order. Returns the paths.
std::vector<std::string> upload_schedules(TransactionFiles& tx, const std::vector<int64_t>& load_ids,
                                          const std::optional<json::Value>& tmpl = std::nullopt);

// The first schedule file in listing order that parses to an object with an
// `associatedLoadID`; none when there is none or the listing fails.
std::optional<json::Value> read_schedule_template(SftpClient& sftp);

}  // namespace klimora::controller
