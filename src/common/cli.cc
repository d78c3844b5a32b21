#include "common/cli.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "common/desktop.h"
#include "common/files.h"
#include "common/process.h"

namespace klimora::common {

void add_hidden_settings(CLI::App& app, HiddenSettings& settings) {
  app.add_option(HIDDEN_SETTINGS[0], settings.app_dir)->group("");
  app.add_option(HIDDEN_SETTINGS[1], settings.resource_dir)->group("");
  app.add_option(HIDDEN_SETTINGS[2], settings.known_hosts)->group("");
}

Lang default_lang() {
  if (const char* v = std::getenv("KLIMORA_LANG"); v && *v)
    if (auto lang = lang_of_tag(v)) return *lang;
  return lang_of_tag(desktop_language_tag()).value_or(Lang::zh);
}

Lang choose_program_lang(int argc, char** argv) {
  std::optional<Lang> chosen;
  for (int i = 1; i < argc && argv[i]; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "--") == 0) break;
    if (std::strcmp(a, "--lang") == 0 && i + 1 < argc && argv[i + 1]) {
      chosen = lang_of_tag(argv[i + 1]);
      ++i;
    } else if (std::strncmp(a, "--lang=", 7) == 0) {
      chosen = lang_of_tag(a + 7);
    }
  }
  const Lang lang = chosen.value_or(default_lang());
  set_program_lang(lang);
  return lang;
}

void add_lang_option(CLI::App& app) {
  static std::string taken;  // the value was read by choose_program_lang
  app.add_option("--lang", taken, Message("common.lang_option").text())
      ->check(CLI::IsMember({"zh", "en"}))
      ->option_text("zh|en");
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
