/*
 * Sets up the interrupt handler, unbuffered standard output, the console terminal and the local
 * clock, then finds the program folders and builds the SSH-backed processor. It hands these to the
 * caller's run and returns its result.
 */
#include "climate_bulk_add/program.h"

#include <exception>
#include <iostream>

#include "common/interrupt.h"
#include "common/prompt.h"
#include "controller/known_hosts.h"

namespace klimora::climate_bulk_add {

int start_program(const char* program, const common::HiddenSettings& hidden, std::optional<int> greeting_wait_s,
                  const ProgramRun& run) {
  common::install_interrupt_handler();
  std::cout << std::unitbuf;  // every line out before a possible stop, also into a pipe
  common::ConsoleTerminal term;
  LocalClock clock;
  std::optional<common::ProgramDirs> dirs;
  try {
    dirs = common::program_dirs(hidden.app_dir, hidden.resource_dir);
  } catch (const std::exception& e) {
    std::cerr << "finding the program directory failed: " << e.what() << "\n";
    return 1;
  }
  // The known-hosts path needs dirs->app, so the folders must be found first; when they are not,
  // the function returns 1 before any link exists.
  controller::SshLinkFactory links(controller::known_hosts_path(hidden.known_hosts, dirs->app));
  controller::Processor host(links, greeting_wait_s, program);
  return run(host, term, clock, *dirs);
}

}  // namespace klimora::climate_bulk_add
