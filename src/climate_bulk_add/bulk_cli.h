// klimora-bulkadd's run, step by step: ask or take host, user and password,
// read the processor's three documents, list, or build N zones from the
// captured thermostat, refuse anything the gate finds fault with, print the
// plan, and then stop, write a local dry run, or back up locally and write
// through the replace transaction with one schedule file per new load.
//
// Every outside effect goes through a seam a test replaces: the processor
// (controller::Processor over a link factory), the terminal (Terminal) and
// the clock (Clock). The password is never printed, never stored and never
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

// The console the operator types into.
class Terminal {
 public:
  virtual ~Terminal() = default;
  // Whether standard input is a terminal.
  virtual bool is_terminal() = 0;
  // One line without its line end; nothing at the end of input.
  virtual std::optional<std::string> read_line() = 0;
  // Switches echo of typed characters; false when the console cannot.
  virtual bool set_echo(bool on) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Local time as %Y%m%d-%H%M%S.
  virtual std::string local_stamp() = 0;
};

struct BulkEnv {
  std::string app_dir;       // profile and backups
  std::string resource_dir;  // the shipped templates
  std::ostream& out;
  std::ostream& err;
  Clock& clock;
};

// "prompt [default]: " (or "prompt: "), one trimmed line; the default when
// the answer is empty; nothing at the end of input.
std::optional<std::string> ask_line(Terminal& term, std::ostream& out, std::string_view prompt,
                                    std::string_view fallback);
// The same, the end of input counting as an empty answer.
std::string ask(Terminal& term, std::ostream& out, std::string_view prompt, std::string_view fallback);
// "label: " (the label followed by `hidden_note` when the input is hidden)
// and one line typed without echo, or visible where the console cannot hide
// it, taken as typed; a line end follows hidden input. Nothing at the end of
// input; echo is switched back on in every case.
std::optional<std::string> read_secret(Terminal& term, std::ostream& out, std::string_view label,
                                       std::string_view hidden_note = {});
// The password typed without echo, or with visible input when the console
// cannot hide it; taken as typed.
std::string ask_password(Terminal& term, std::ostream& out);
// The shipped template directory, or the technicians' older place for it.
std::optional<std::string> default_template(const BulkEnv& env);
// The wizard's questions: zones, rooms, distribution and prefix.
void interactive_setup(const Documents& live, BulkOptions& opts, Terminal& term, std::ostream& out);

// The run; raises ExitRequest for every orderly end but success.
void bulk_main(BulkOptions& opts, controller::Processor& host, Terminal& term, const BulkEnv& env);

// The whole program after its options are read: the run, its exit status
// (ExitRequest messages after an empty line, any other failure as one line
// saying what failed and why), and the closing Enter wait of a double-clicked
// start.
int run_bulk(BulkOptions& opts, controller::Processor& host, Terminal& term, const BulkEnv& env);

}  // namespace klimora::climate_bulk_add
