// Helpers shared by the controller tests: temporary directories and local
// file checks. Test-only; never linked into a program.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace klimora::controller::testing {

// A fresh directory under /tmp (the temporary folder on Windows), removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::string operator/(const std::string& rel) const { return (path_ / rel).string(); }

 private:
  std::filesystem::path path_;
};

std::string slurp(const std::filesystem::path& p);
void spit(const std::filesystem::path& p, const std::string& bytes);
#ifndef _WIN32  // POSIX owners and modes
struct stat stat_of(const std::filesystem::path& p);
unsigned mode_of(const std::filesystem::path& p);  // & 07777
#endif

}  // namespace klimora::controller::testing
