// Command-line parsing shared by the programs: CLI11, with a bad option
// ending the program with the usage text and status 2.
#pragma once

#include <CLI/CLI.hpp>

namespace klimora::common {

// Parses; returns -1 to go on, or the status to exit with (0 after --help,
// 2 after a bad option, with the message and usage on the error output).
int parse_command_line(CLI::App& app, int argc, char** argv);

}  // namespace klimora::common
