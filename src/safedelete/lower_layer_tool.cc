// A stand-in for a further preloaded layer below the file-safety layer: it
// notes every unlink and unlinkat that reaches it in $LOWER_LAYER_LOG and
// passes the call on. Tests only.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void note(const char* call, const char* path) {
  const char* log = std::getenv("LOWER_LAYER_LOG");
  if (log == nullptr) return;
  const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string line = std::string(call) + " " + path + "\n";
  [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

extern "C" int unlink(const char* path) {
  note("unlink", path);
  static auto next = reinterpret_cast<int (*)(const char*)>(::dlsym(RTLD_NEXT, "unlink"));
  return next(path);
}

extern "C" int unlinkat(int dirfd, const char* path, int flags) {
  note("unlinkat", path);
  static auto next = reinterpret_cast<int (*)(int, const char*, int)>(::dlsym(RTLD_NEXT, "unlinkat"));
  return next(dirfd, path, flags);
}
