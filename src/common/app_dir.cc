/*
 * Finds the program's folders and the shipped files in them. program_dirs takes folders named in
 * main's options and uses the executable's directory for any that is absent or empty.
 * find_shipped_file then looks under resources before app and returns the first regular file it
 * finds. folder_takes_files tests whether a folder can be written by making and then removing a
 * probe file.
 */
#include "common/app_dir.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "common/files.h"
#include "common/process.h"

namespace klimora::common {

std::string program_dir() {
  const std::filesystem::path exe = path_from_utf8(executable_path());
  // Raising here, rather than returning an empty string, keeps later relative paths from resolving
  // against the working directory.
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

bool folder_takes_files(const std::string& dir) {
  const std::filesystem::path probe =
      path_from_utf8(dir) / (".klimora-probe-" + std::to_string(process_id()));
  try {
    write_file_durably(probe, "");
  } catch (const std::exception&) {
    return false;
  }
  std::error_code ec;
  // A failed removal is ignored: the write has already shown that the folder takes files.
  std::filesystem::remove(probe, ec);
  return true;
}

std::string shipped_path(const std::string& dir, std::string_view rel) {
  return utf8_of((path_from_utf8(dir) / path_from_utf8(rel)).make_preferred());
}

std::optional<std::string> find_shipped_file(const ProgramDirs& dirs, const std::string& rel) {
  // When both folders are the same, the same path is simply checked twice.
  for (const std::string& dir : {dirs.resources, dirs.app}) {
    std::string p = shipped_path(dir, rel);
    if (is_regular_file(p)) return p;
  }
  return std::nullopt;
}

}  // namespace klimora::common
