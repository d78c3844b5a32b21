#include "common/app_dir.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "common/platform.h"

namespace klimora::common {

std::string program_dir() {
  const std::filesystem::path exe = path_from_utf8(executable_path());
  if (!exe.has_parent_path()) throw std::runtime_error("the program's own path has no directory: " + utf8_of(exe));
  return utf8_of(exe.parent_path());
}

ProgramDirs program_dirs(const std::optional<std::string>& app, const std::optional<std::string>& resources) {
  ProgramDirs d;
  d.app = app && !app->empty() ? *app : program_dir();
  d.resources = resources && !resources->empty() ? *resources : program_dir();
  return d;
}

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path_from_utf8(path), ec);
}

std::optional<std::string> find_shipped_file(const ProgramDirs& dirs, const std::string& rel) {
  for (const std::string& dir : {dirs.resources, dirs.app}) {
    std::string p = dir + "/" + rel;
    if (is_regular_file(p)) return p;
  }
  return std::nullopt;
}

}  // namespace klimora::common
