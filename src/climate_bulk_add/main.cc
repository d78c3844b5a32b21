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
// Settings for tests and support (not shown in the help); they do not count
// as arguments when telling a double-clicked start.
bool only_settings(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    bool setting = false;
    for (const char* s : common::HIDDEN_SETTINGS) {
      const size_t n = std::strlen(s);
      if (std::strcmp(argv[i], s) == 0) {
        setting = true;
        ++i;  // its value
      } else if (std::strncmp(argv[i], s, n) == 0 && argv[i][n] == '=') {
        setting = true;
      }
    }
    if (!setting) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  common::utf8_console();
  climate_bulk_add::BulkOptions o;
  climate_bulk_add::BuildOptions& b = o.build;
  o.no_arguments = only_settings(argc, argv);
  CLI::App app{"Bulk-add Crestron Home BACnet thermostats"};
  app.footer("Run with no arguments at all for the interactive wizard.");
  app.add_option("--host", o.host, "processor IP or host name");
  app.add_option("--user", o.user, "SSH user name (default: ask, or the last one used)");
  app.add_option("--password", o.password, "SSH password (default: ask; never saved to disk)");
  app.add_option("--template", o.template_dir,
                 "directory holding a captured ClimateSystem.cfg / Devices.cfg / Locations.json")
      ->type_name("DIR");
  app.add_option("--zones", o.zones, "how many thermostats (default: ask, 16)");
  using climate_bulk_add::BuildFlag;
  climate_bulk_add::add_build_options(
      app, b,
      {{BuildFlag::DevBase, "default: highest existing device id + 6"},
       {BuildFlag::DevStep, ""},
       {BuildFlag::ObjBase, "BACnet device instance of the Hosted Device (6688 on the CH processor)"},
       {BuildFlag::ObjStep, "device-instance step per zone; 0 = all zones on the one Hosted Device (6688)"},
       {BuildFlag::ObjectBase, "object id base, zone n starts at base+100n"},
       {BuildFlag::NamePrefix, ""}},
      true);
  app.add_option("--room", b.room, "climate room id for every zone (default: the template's room)");
  app.add_option("--rooms", b.rooms,
                 "room ids or names, comma separated.  客厅,中庭 shares the zones evenly; 客厅:6,中庭:4 states how "
                 "many go where (must add up to --zones). One name = all zones in that room");
  app.add_option("--room-mode", b.room_mode, "block fills room by room, cycle alternates zone by zone")
      ->check(CLI::IsMember({"block", "cycle"}))
      ->capture_default_str();
  app.add_flag("--list-rooms", o.list_rooms, "print the rooms this processor has");
  climate_bulk_add::add_build_options(
      app, b, {{BuildFlag::Gateway, "CH BACnet gateway device id"}, {BuildFlag::Priority, "BACnet write priority"}}, true);
  app.add_option("--dry-run", o.dry_run, "write the generated files here, touch nothing on the processor")
      ->type_name("DIR");
  app.add_flag("--apply", o.apply, "actually write to the processor");
  app.add_flag("--yes", o.yes, "confirm --apply");
  app.add_flag("--list", o.list, "only show what is on the processor now");
  app.add_flag("--wizard", o.wizard, "force the interactive questions");
  common::HiddenSettings hidden;
  common::add_hidden_settings(app, hidden);
  if (int status = common::parse_command_line(app, argc, argv); status >= 0) return status;

  // The SSH client's own greeting wait.
  return climate_bulk_add::start_program("klimora-bulkadd", hidden, std::nullopt, [&](controller::Processor& host,
                                                                    common::Terminal& term,
                                                                    climate_bulk_add::Clock& clock,
                                                                    const common::ProgramDirs& dirs) {
    climate_bulk_add::BulkEnv env{dirs.app, dirs.resources, std::cout, std::cerr, clock};
    return climate_bulk_add::run_bulk(o, host, term, env);
  });
}
