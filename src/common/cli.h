// Command-line parsing shared by the programs: CLI11, with a bad option
// ending the program with the usage text and status 2.
#pragma once

#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "common/message.h"

namespace klimora::common {

// The settings every program takes for tests and support, not shown in the
// help: another program folder, another data-file folder, another host-key
// file.
inline constexpr const char* HIDDEN_SETTINGS[] = {"--app-dir", "--resource-dir", "--known-hosts"};
struct HiddenSettings {
  std::optional<std::string> app_dir, resource_dir, known_hosts;
};
void add_hidden_settings(CLI::App& app, HiddenSettings& settings);

// The program's language, chosen before anything is printed (the help
// texts too): "--lang zh|en" among the arguments, else KLIMORA_LANG, else the
// operator's desktop language; Chinese when none of them names English or
// Chinese. Sets it as the program's language and returns it.
Lang choose_program_lang(int argc, char** argv);
// The language as it is chosen without arguments (KLIMORA_LANG, else the
// desktop's, else Chinese).
Lang default_lang();
// Registers "--lang zh|en" (already taken by choose_program_lang; here so
// the help names it and a wrong value ends with the usage).
void add_lang_option(CLI::App& app);

// Parses; returns -1 to go on, or the status to exit with (0 after --help,
// 2 after a bad option, with the message and usage on the error output).
int parse_command_line(CLI::App& app, int argc, char** argv);

}  // namespace klimora::common
