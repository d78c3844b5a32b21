// This program and its computer on Linux and other POSIX systems.
#include <unistd.h>

#include <climits>
#include <stdexcept>

#include "common/process.h"

namespace klimora::common {

// The link is read with one byte of the buffer kept back, and the string is built from the
// returned length because readlink writes no terminating NUL.
std::string executable_path() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) throw std::runtime_error("the program's own directory cannot be found (/proc/self/exe)");
  return std::string(buf, static_cast<size_t>(n));
}

int process_id() { return static_cast<int>(::getpid()); }

std::string machine_name() {
  char name[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte always ends the name.
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::vector<std::string> command_line_arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

}  // namespace klimora::common
