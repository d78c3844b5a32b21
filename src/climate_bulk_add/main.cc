// klimora-bulkadd: the clone-based bulk-add wizard and command line. This
// file only wires the real parts: options, the processor over SSH, the
// terminal and the clock.
#include <cstring>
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

namespace {

using namespace klimora;
// Settings for tests and support (not shown in the help), and the language;
// they do not count as arguments when telling a double-clicked start (a
// shortcut may start the wizard in English).
bool only_settings(int argc, char** argv) {
  // The three hidden settings and --lang; each may be given as "name value" (two arguments) or as
  // "name=value" (one).
  const char* const settings[] = {common::HIDDEN_SETTINGS[0], common::HIDDEN_SETTINGS[1], common::HIDDEN_SETTINGS[2],
                                  "--lang"};
  for (int i = 1; i < argc; ++i) {
    bool setting = false;
    for (const char* s : settings) {
      const size_t n = std::strlen(s);
      if (std::strcmp(argv[i], s) == 0) {
        setting = true;
        // The next argument is the setting's value and is skipped with it: for prog --lang en, i
        // goes from 1 to 2 here and to 3 at the loop's step, so the loop ends and the result is
        // true.
        ++i;  // its value
      } else if (std::strncmp(argv[i], s, n) == 0 && argv[i][n] == '=') {
        setting = true;
      }
    }
    // An argument that is none of these, positional or not, counts as a real argument.
    if (!setting) return false;
  }
  // Also true with no arguments at all, when argc is 1.
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  common::utf8_console();
  common::choose_program_lang(argc, argv);
  auto help = [](const char* id) { return common::tr(common::Message(id)); };
  climate_bulk_add::BulkOptions o;
  climate_bulk_add::BuildOptions& b = o.build;
  // Read from the raw argv before CLI11 parses it, so the settings can be told apart from real
  // arguments.
  o.no_arguments = only_settings(argc, argv);
  CLI::App app{help("bulkadd.program")};
  app.footer(help("bulkadd.help_footer"));
  app.add_option("--host", o.host, help("bulkadd.help_host"));
  app.add_option("--user", o.user, help("bulkadd.help_user"));
  app.add_option("--password", o.password, help("bulkadd.help_password"));
  app.add_option("--template", o.template_dir, help("bulkadd.help_template"))->type_name("DIR");
  app.add_option("--zones", o.zones, help("bulkadd.help_zones"));
  using climate_bulk_add::BuildFlag;
  // Build options are added in two calls so the room options sit between them in the help, which
  // lists options in the order added; DevStep and NamePrefix get no help text.
  climate_bulk_add::add_build_options(app, b,
                                      {{BuildFlag::DevBase, help("bulkadd.help_dev_base")},
                                       {BuildFlag::DevStep, ""},
                                       {BuildFlag::ObjBase, help("bulkadd.help_obj_base")},
                                       {BuildFlag::ObjStep, help("bulkadd.help_obj_step")},
                                       {BuildFlag::ObjectBase, help("bulkadd.help_object_base")},
                                       {BuildFlag::NamePrefix, ""}},
                                      true);
  app.add_option("--room", b.room, help("bulkadd.help_room"));
  app.add_option("--rooms", b.rooms, help("bulkadd.help_rooms"));
  app.add_option("--room-mode", b.room_mode, help("bulkadd.help_room_mode"))
      ->check(CLI::IsMember({"block", "cycle"}))
      ->capture_default_str();
  app.add_flag("--list-rooms", o.list_rooms, help("bulkadd.help_list_rooms"));
  climate_bulk_add::add_build_options(
      app, b, {{BuildFlag::Gateway, help("bulkadd.help_gateway")}, {BuildFlag::Priority, help("bulkadd.help_priority")}},
      true);
  app.add_option("--dry-run", o.dry_run, help("bulkadd.help_dry_run"))->type_name("DIR");
  app.add_flag("--apply", o.apply, help("bulkadd.help_apply"));
  app.add_flag("--yes", o.yes, help("bulkadd.help_yes"));
  app.add_flag("--list", o.list, help("bulkadd.help_list"));
  app.add_flag("--wizard", o.wizard, help("bulkadd.help_wizard"));
  common::add_lang_option(app);
  common::HiddenSettings hidden;
  common::add_hidden_settings(app, hidden);
  // A status of zero or more ends the program with it as the exit code; below zero the run goes
  // on.
  if (int status = common::parse_command_line(app, argc, argv); status >= 0) return status;

  // The SSH client's own greeting wait.
  return climate_bulk_add::start_program("klimora-bulkadd", hidden, std::nullopt, [&](controller::Processor& host,
                                                                    common::Terminal& term,
                                                                    climate_bulk_add::Clock& clock,
                                                                    const common::ProgramDirs& dirs) {
    climate_bulk_add::BulkEnv env{dirs.app, dirs.resources, std::cout, std::cerr, clock};
    // The lambda reads o by reference; start_program calls it after parsing, while main's locals
    // are still alive.
    return climate_bulk_add::run_bulk(o, host, term, env);
  });
}
