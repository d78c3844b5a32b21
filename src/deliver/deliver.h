// klimora-deliver's run: sixteen zones on the clone engine for one fixed
// installation, in five numbered steps: connect, rooms, check and confirm,
// back up and write through the replace transaction and read back, reboot.
//
// Every outside effect goes through a seam a test replaces: the processor
// (controller::Processor over a link factory), the terminal and the clock of
// the bulk-add front end. The
// password is never printed, never stored and never put in a message.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "climate_bulk_add/build.h"
#include "climate_bulk_add/bulk_cli.h"
#include "controller/processor.h"

namespace klimora::deliver {

struct DeliverOptions {
  std::optional<std::string> host, user, password;
  // The operator's room choice (positions or names), asked for when absent;
  // the build's own rooms, room and room_mode are set from it.
  std::optional<std::string> rooms;
  std::optional<int64_t> room;
  std::optional<std::string> room_mode;
  // Names and numbers of the new zones.
  climate_bulk_add::BuildOptions build;
  std::optional<std::string> dry_run;
  bool apply = false, yes = false, no_reboot = false;
};

struct DeliverEnv {
  std::string app_dir;   // profile and backups
  std::string here;      // the program's own files: templates/bacnet-tstat
  std::ostream& out;
  std::ostream& err;
  climate_bulk_add::Clock& clock;
  // The program has its console window to itself (started by a double-click):
  // the window would vanish with the last message, so the run waits for Enter.
  bool own_window = false;
};

// templates/bacnet-tstat under the program's files.
std::string template_dir(const DeliverEnv& env);

// The whole program after its options are read: the template check, the run
// and its exit status (0, 1, 2, 4, 6; 130 after an interrupt held back during
// the write).
int run_deliver(const DeliverOptions& opts, controller::Processor& host, common::Terminal& term,
                const DeliverEnv& env);

}  // namespace klimora::deliver
