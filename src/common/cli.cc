#include "common/cli.h"

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/process.h"

namespace klimora::common {

void add_hidden_settings(CLI::App& app, HiddenSettings& settings) {
  app.add_option(HIDDEN_SETTINGS[0], settings.app_dir)->group("");
  app.add_option(HIDDEN_SETTINGS[1], settings.resource_dir)->group("");
  app.add_option(HIDDEN_SETTINGS[2], settings.known_hosts)->group("");
}

int parse_command_line(CLI::App& app, int argc, char** argv) {
  try {
    // The arguments as UTF-8 text (on Windows argv is in the ANSI code page);
    // CLI11 takes them last first, without the program's name.
    std::vector<std::string> args = command_line_arguments(argc, argv);
    // The usage line names the program as it was started ("klimora-deliver.exe").
    if (!args.empty() && app.get_name().empty()) app.name(utf8_of(path_from_utf8(args.front()).filename()));
    if (!args.empty()) args.erase(args.begin());
    std::reverse(args.begin(), args.end());
    app.parse(args);
    return -1;
  } catch (const CLI::CallForHelp& e) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << app.help() << e.what() << "\n";
    return 2;
  }
}

}  // namespace klimora::common
