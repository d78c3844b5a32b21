// Where the program and its delivered data files live: the directory of the
// executable (the run log, backups and profile go there) and the resource
// directory that holds webui/, templates/ and app.ico. Never the working
// directory: a double-clicked program starts anywhere.
#pragma once

#include <optional>
#include <string>

namespace klimora::common {

// The directory of the running executable, whatever the settings say.
std::string exe_dir();

// The program directory: exe_dir(); KLIMORA_APP_DIR overrides it (tests).
std::string app_dir();

// The directory of the shipped files; the executable's directory here, since
// the build and the install put them beside it. KLIMORA_RESOURCE_DIR overrides it.
std::string resource_dir();

// The first of resource_dir()/rel and app_dir()/rel that is an existing
// regular file.
std::optional<std::string> find_shipped_file(const std::string& rel);

bool is_regular_file(const std::string& path);

}  // namespace klimora::common
