#include "common/cli.h"

#include <iostream>

namespace klimora::common {

int parse_command_line(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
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
