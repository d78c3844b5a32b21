// The native builder's command-line run, step by step: read the processor's
// four documents, pick a template, spread the zones over the rooms, plan,
// print, and then stop, write a local dry run, or back up and write to the
// processor with the schedule files. It never reboots the processor and never
// prints or stores the password; the processor is reached only through
// controller::Processor, whose links a test can stand in for.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "controller/journal.h"
#include "controller/processor.h"
#include "json/value.h"

namespace klimora::native_build {

struct NativeOptions {
  std::string host;
  std::string user = "hello";
  std::string password;
  int64_t zones = 16;
  std::optional<std::string> template_path;  // else the shipped template
  std::optional<int64_t> template_dev;
  std::string rooms;   // comma-separated room ids; empty: the processor's rooms
  std::string prefix;  // empty: names by room
  std::optional<std::string> dry_run;  // local directory
  bool apply = false;
  bool yes = false;
  std::optional<std::string> sheet;  // local CSV file: the hand-over sheet only
  // A local folder (a backup, or the four documents) planned on instead of
  // the processor: no link, no password, never written back.
  std::optional<std::string> from;
  // A plan file to write once the plan passed its checks, and one to plan
  // from instead of --zones/--rooms/--prefix.
  std::optional<std::string> save_plan;
  std::optional<std::string> plan;
  // The operator's decision on a journal whose files were changed since
  // its writer died: put everything back, or keep the files as they are.
  controller::JournalChoice journal = controller::JournalChoice::Auto;
};

struct NativeRunEnv {
  std::string app_dir;           // where the backup directory goes
  std::string default_template;  // the shipped template's path
  std::string stamp;             // local time as %Y%m%d-%H%M%S, for the backup's name
  std::ostream& out;
  std::ostream& err;
};

// Runs the command line; returns the exit status (0, or 1 with the message on
// the error output). Link, read and write failures propagate as exceptions.
int run_native(const NativeOptions& opts, controller::Processor& host, const NativeRunEnv& env);

// --sheet: reads the processor's climate and locations documents over one
// link (or from the --from folder) and writes the hand-over sheet's CSV to
// the local file; never writes to the processor (native_sheet.cc). Refuses
// to run with --apply or --dry-run.
int run_sheet(const NativeOptions& opts, controller::Processor& host, const NativeRunEnv& env);

// The value typed after --zones: a decimal whole number with an optional
// sign. `refusal` is empty when `zones` is a count the run can plan (1 up to
// controller::MAX_ZONES); otherwise it is the message that ends the run
// before anything is read. `well_formed` is false for text that is no whole
// number at all, which the option parser reports as a bad option.
struct ZoneCount {
  bool well_formed = false;
  int64_t zones = 0;
  std::string refusal;
};
ZoneCount zone_count(std::string_view typed);

// The refusal of --apply with --from: a copy is never written anywhere.
inline constexpr const char* FROM_NEVER_WRITES = "native.from_never_writes";

// "%Y%m%d-%H%M%S" as the sheet and the plan file show local time, "%Y-%m-%d %H:%M:%S".
std::string time_of_stamp(const std::string& stamp);

// Zones per room: N / R each, the first N % R rooms one more.
std::vector<int64_t> spread(int64_t zones, size_t rooms);

}  // namespace klimora::native_build
