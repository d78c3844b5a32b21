// klimora-deliver: the guided sixteen-zone field delivery. This file only
// wires the real parts: options, the SSH link, the terminal, the clock and
// the interrupt handler.
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "climate_bulk_add/build_flags.h"
#include "climate_bulk_add/bulk_cli.h"
#include "climate_bulk_add/program.h"
#include "common/app_dir.h"
#include "common/cli.h"
#include "common/console.h"
#include "controller/processor.h"
#include "controller/ssh_link.h"
#include "deliver/deliver.h"

using namespace klimora;

int main(int argc, char** argv) {
  // The console and the language are set before any option is declared, because every help text
  // below is translated as it is passed in.
  common::utf8_console();
  common::choose_program_lang(argc, argv);
  using common::Message;
  // Turns a catalogue message id into its translated text; several options reuse the bulk-add
  // tool's ids.
  auto help = [](const char* id) { return common::tr(Message(id)); };
  deliver::DeliverOptions o;
  CLI::App app{help("deliver.program")};
  app.footer(help("bulkadd.help_footer"));
  app.add_option("--host", o.host, help("deliver.help_host"));
  app.add_option("--user", o.user, help("bulkadd.ssh_user"));
  app.add_option("--password", o.password, help("deliver.help_password"));
  app.add_option("--rooms", o.rooms, help("deliver.help_rooms"));
  app.add_option("--room", o.room, help("deliver.help_room"));
  // Any room mode other than block or cycle is refused while the command line is parsed.
  app.add_option("--room-mode", o.room_mode, help("deliver.help_room_mode"))->check(CLI::IsMember({"block", "cycle"}));
  using climate_bulk_add::BuildFlag;
  // The shared build options are bound to o.build, each listed flag getting the wizard's own help
  // text.
  climate_bulk_add::add_build_options(app, o.build,
                                      {{BuildFlag::NamePrefix, help("deliver.help_name_prefix")},
                                       {BuildFlag::DevBase, help("deliver.help_dev_base")},
                                       {BuildFlag::DevStep, help("deliver.help_dev_step")},
                                       {BuildFlag::ObjBase, help("deliver.help_obj_base")},
                                       {BuildFlag::ObjStep, help("deliver.help_obj_step")},
                                       {BuildFlag::ObjectBase, help("deliver.help_object_base")},
                                       {BuildFlag::Gateway, help("bulkadd.help_gateway")},
                                       {BuildFlag::Priority, help("bulkadd.help_priority")}},
                                      false);
  app.add_option("--dry-run", o.dry_run, help("deliver.help_dry_run"))->type_name("DIR");
  app.add_flag("--apply", o.apply, help("deliver.help_apply"));
  app.add_flag("--yes", o.yes, help("deliver.help_yes"));
  app.add_flag("--no-reboot", o.no_reboot, help("deliver.help_no_reboot"));
  common::add_lang_option(app);
  // Settings for tests and support, not shown in the help.
  common::HiddenSettings hidden;
  common::add_hidden_settings(app, hidden);
  // A non-negative status ends the program with that status at once; only a negative one lets the
  // wizard start.
  if (int status = common::parse_command_line(app, argc, argv); status >= 0) return status;

  // main returns whatever start_program returns. The callback receives the processor link,
  // terminal, clock and program folders. It captures o by reference, which stays valid because
  // main is still running.
  return climate_bulk_add::start_program("klimora-deliver", hidden, controller::DELIVER_GREETING_WAIT_S,
                                         [&](controller::Processor& host, common::Terminal& term,
                                             climate_bulk_add::Clock& clock, const common::ProgramDirs& dirs) {
                                           // The environment carries the app and resource folders,
                                           // both output streams, the clock and whether the
                                           // console window is the program's own into run_deliver.
                                           deliver::DeliverEnv env{dirs.app, dirs.resources, std::cout, std::cerr,
                                                                   clock, common::console_window_is_own()};
                                           return deliver::run_deliver(o, host, term, env);
                                         });
}
