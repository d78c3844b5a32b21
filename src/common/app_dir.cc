#include "common/app_dir.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace klimora::common {

std::string exe_dir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

std::string app_dir() {
  if (const char* d = std::getenv("KLIMORA_APP_DIR"); d && *d) return d;
  return exe_dir();
}

std::string resource_dir() {
  if (const char* d = std::getenv("KLIMORA_RESOURCE_DIR"); d && *d) return d;
  return exe_dir();
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> find_shipped_file(const std::string& rel) {
  for (const std::string& dir : {resource_dir(), app_dir()}) {
    std::string p = dir + "/" + rel;
    if (is_regular_file(p)) return p;
  }
  return std::nullopt;
}

}  // namespace klimora::common
