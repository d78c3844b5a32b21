/*
 * Small file helpers for the tests: a temporary folder that is removed with its contents when the
 * TempDir is destroyed, whole-file reads and writes in binary mode, and stat lookups. Every helper
 * throws std::runtime_error when its system call or stream fails.
 */
#include "controller/test_support.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace klimora::controller::testing {

TempDir::TempDir() {
  // mkdtemp replaces the six X's in place, so the template must be a writable array rather than a
  // string literal.
  char tmpl[] = "/tmp/klimora-link-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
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
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

struct stat stat_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + p.string());
  return st;
}

// Keeps the permission bits and the setuid, setgid and sticky bits, so a folder created as 02775
// reads back as 02775u.
unsigned mode_of(const std::filesystem::path& p) { return stat_of(p).st_mode & 07777; }

}  // namespace klimora::controller::testing
