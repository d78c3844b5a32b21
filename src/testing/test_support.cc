/*
 * Gives the tests a fresh temporary folder that is deleted with its contents, whole-file binary
 * reads and writes that throw on failure, and, outside Windows, a file's stat record and mode
 * bits.
 */
#include "testing/test_support.h"

#include <stdlib.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace klimora::controller::testing {

// A new name in the system's temporary folder until one is free: creating
// the folder is the claim, so two tests never share one.
TempDir::TempDir() {
  std::random_device seed;
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  // When 100 random names are all taken, the constructor throws, so a TempDir never exists without
  // its folder.
  for (int tries = 0; tries < 100; ++tries) {
    path_ = base / ("klimora-link-" + std::to_string(seed()));
    if (std::filesystem::create_directory(path_)) return;
  }
  throw std::runtime_error("no temporary directory could be made");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
  // The stream is checked only after writing, so a failed open and a failed write both throw.
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

#ifndef _WIN32
struct stat stat_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + p.string());
  return st;
}

// The mask drops the file-type bits. For example, a regular file with st_mode 0100644 gives 0644.
unsigned mode_of(const std::filesystem::path& p) { return stat_of(p).st_mode & 07777; }
#endif

}  // namespace klimora::controller::testing
