// The desktop on Linux and other POSIX systems: xdg-open and dlopen.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/desktop.h"

namespace klimora::common {

std::string desktop_language_tag() {
  // The order the C library itself reads them in for messages.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return "";
}

namespace {

// In the grandchild: quiet output, own session, then exec; on failure report
// errno through `report` (closed on a successful exec) and leave.
[[noreturn]] void exec_opener(const std::string& url, int report) {
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);
    if (null_fd > STDERR_FILENO) ::close(null_fd);
  }
  setsid();
  char program[] = "xdg-open";
  std::string arg = url;
  char* argv[] = {program, arg.data(), nullptr};
  execvp(program, argv);
  const int err = errno;
  [[maybe_unused]] const ssize_t n = ::write(report, &err, sizeof err);
  _exit(127);
}

}  // namespace

// xdg-open gets the address as one argument of a direct exec and runs
// detached (its own session, output discarded), so a browser that stays in
// the foreground does not hold the console.
bool open_in_default_browser(const std::string& url) {
  if (url.empty()) return false;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return false;

  const pid_t child = fork();
  if (child < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return false;
  }
  if (child == 0) {
    // The middle process only forks again and leaves, so the opener is not
    // our child and needs no reaping.
    ::close(report[0]);
    const pid_t grandchild = fork();
    if (grandchild == 0) exec_opener(url, report[1]);
    _exit(grandchild < 0 ? 1 : 0);
  }
  ::close(report[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int exec_error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  const bool middle_ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return middle_ok && got == 0;  // end of file: the exec went through
}

void* load_module(const std::string& path, std::string& why) {
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* text = dlerror();
    why = text ? text : "unknown reason";
  }
  return module;
}

void* module_symbol(void* module, const char* name) { return dlsym(module, name); }

}  // namespace klimora::common
