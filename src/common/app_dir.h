// Where the program and its delivered data files live: the directory of the
// executable (the run log, backups, known hosts and profile go there) and the
// resource directory that holds webui/, templates/ and app.ico. Never the
// working directory: a double-clicked program starts anywhere.
//
// Nothing here reads the environment: a program's main fills ProgramDirs from
// its own options.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace klimora::common {

// The directory of the running executable. Raises std::runtime_error when the
// system cannot tell; it never falls back to the working directory.
std::string program_dir();

struct ProgramDirs {
  std::string app;        // run log, backups, known hosts
  std::string resources;  // the shipped data files
};
// Both the program directory, unless main's options name others.
ProgramDirs program_dirs(const std::optional<std::string>& app = std::nullopt,
                         const std::optional<std::string>& resources = std::nullopt);

// `rel` (written with "/") under `dir`, with the system's own separators, as
// the operator's file windows show paths.
std::string shipped_path(const std::string& dir, std::string_view rel);

// The first of resources/rel and app/rel that is an existing regular file.
std::optional<std::string> find_shipped_file(const ProgramDirs& dirs, const std::string& rel);

bool is_regular_file(const std::string& path);

// Whether a new file can be made in `dir`: a probe file is made and removed.
// False for a folder that cannot be written (a zip unpacked under Program
// Files), where the known hosts, backups and run log could never be kept.
bool folder_takes_files(const std::string& dir);

}  // namespace klimora::common
