#include "common/app_dir.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace klimora::common {

std::string program_dir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) throw std::runtime_error("the program's own directory cannot be found (/proc/self/exe)");
  std::string path(buf, static_cast<size_t>(n));
  auto slash = path.rfind('/');
  if (slash == std::string::npos) throw std::runtime_error("the program's own path has no directory: " + path);
  return slash == 0 ? "/" : path.substr(0, slash);
}

ProgramDirs program_dirs(const std::optional<std::string>& app, const std::optional<std::string>& resources) {
  ProgramDirs d;
  d.app = app && !app->empty() ? *app : program_dir();
  d.resources = resources && !resources->empty() ? *resources : program_dir();
  return d;
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> find_shipped_file(const ProgramDirs& dirs, const std::string& rel) {
  for (const std::string& dir : {dirs.resources, dirs.app}) {
    std::string p = dir + "/" + rel;
    if (is_regular_file(p)) return p;
  }
  return std::nullopt;
}

}  // namespace klimora::common
