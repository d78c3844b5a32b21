// The start klimora-bulkadd and klimora-deliver share once their options are
// read: Ctrl-C and SIGTERM held for the write, every line of output written
// at once (a pipe or a log sees what happened even when the run ends badly),
// the program's folders, the terminal, the clock, and the processor over SSH
// checked against the known-hosts file of the program's folder.
//
// Only wiring: it never decides anything of the run, and never prints
// anything but a failure to find the program's folder.
#pragma once

#include <functional>
#include <optional>

#include "climate_bulk_add/bulk_cli.h"
#include "common/app_dir.h"
#include "common/cli.h"
#include "common/prompt.h"
#include "controller/processor.h"

namespace klimora::climate_bulk_add {

using ProgramRun =
    std::function<int(controller::Processor& host, common::Terminal& term, Clock& clock, const common::ProgramDirs& dirs)>;

// Sets up the real parts and returns what `run` returns; 1 when the program's
// folder cannot be found. `greeting_wait_s` is the processor's (none: the SSH
// client's own); `program` names the writer in the write journal.
int start_program(const char* program, const common::HiddenSettings& hidden, std::optional<int> greeting_wait_s,
                  const ProgramRun& run);

}  // namespace klimora::climate_bulk_add
