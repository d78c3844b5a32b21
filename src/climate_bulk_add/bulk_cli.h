// klimora-bulkadd's run, step by step: ask or take host, user and password,
// read the processor's three documents, list, or build N zones from the
// captured thermostat, refuse anything the gate finds fault with, print the
// plan, and then stop, write a local dry run, or back up locally and write
// through the replace transaction with one schedule file per new load.
//
// Every outside effect goes through a seam a test replaces: the processor
// (controller::Processor over a link factory), the terminal (common::Terminal)
// and the clock (Clock). The password is never printed, never stored and never
// put in a message.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "climate_bulk_add/build.h"
#include "common/prompt.h"
#include "controller/processor.h"
#include "controller/replace.h"
#include "json/value.h"

namespace klimora::climate_bulk_add {

// The file names of a template directory and of the dry-run output, and the
// labels of the size lines, with the keys of the backup's files.
struct TemplateFile {
  const char* key;
  const char* name;
  const char* path;  // on the processor
};
extern const TemplateFile TEMPLATE_FILES[3];

struct BulkOptions {
  std::optional<std::string> host, user, password;
  std::optional<std::string> template_dir;
  std::optional<int64_t> zones;
  BuildOptions build;
  bool list_rooms = false;
  std::optional<std::string> dry_run;
  bool apply = false, yes = false, list = false, wizard = false;
  bool no_arguments = false;  // started without any argument (a double click)
};

// What a write did: the transaction's report and the schedule files written.
struct WriteOutcome {
  controller::ReplaceReport report;
  size_t schedules = 0;
};

// The clone engine's write, in one transaction: the files in order, then one
// schedule per load (copied from `schedule` when given); any failure puts
// back every file replaced or written and removes every file created.
WriteOutcome write_with_schedules(controller::Processor& processor, const std::vector<controller::Replacement>& files,
                                  const std::vector<int64_t>& load_ids, const std::optional<json::Value>& schedule);

// The operator's lines after a failed write: where it failed, each
// document's state, the schedule files' states, and whether the processor is
// as before; `indent` starts each line.
std::string failed_write_text(const controller::ReplaceReport& report,
                              const std::vector<controller::Replacement>& files, const std::string& indent);

class Clock {
 public:
  virtual ~Clock() = default;
  // Local time as %Y%m%d-%H%M%S.
  virtual std::string local_stamp() = 0;
};

// The computer's own clock.
class LocalClock : public Clock {
 public:
  std::string local_stamp() override;
};

struct BulkEnv {
  std::string app_dir;       // profile and backups
  std::string resource_dir;  // the shipped templates
  std::ostream& out;
  std::ostream& err;
  Clock& clock;
};

// The password typed without echo, or with visible input when the console
// cannot hide it; taken as typed.
std::string ask_password(common::Terminal& term, std::ostream& out);
// The shipped template directory, or the technicians' older place for it.
std::optional<std::string> default_template(const BulkEnv& env);
// The wizard's questions: zones, rooms, distribution and prefix.
void interactive_setup(const Documents& live, BulkOptions& opts, common::Terminal& term, std::ostream& out);

// The run; raises ExitRequest for every orderly end but success.
void bulk_main(BulkOptions& opts, controller::Processor& host, common::Terminal& term, const BulkEnv& env);

// The whole program after its options are read: the run, its exit status
// (ExitRequest messages after an empty line, any other failure as one line
// saying what failed and why), and the closing Enter wait of a double-clicked
// start.
int run_bulk(BulkOptions& opts, controller::Processor& host, common::Terminal& term, const BulkEnv& env);

}  // namespace klimora::climate_bulk_add
