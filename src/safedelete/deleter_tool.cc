// A program that deletes with each of the C and C++ calls that the layer
// replaces; the process tests run it under the layer.
//   safedelete_deleter OP PATH [OP PATH ...]
// Prints one line per operation ("ok <result>" or "error <errno>") and
// exits 3 when any operation failed.
//   fork-while-deleting DIR: three threads delete DIR/t<k>/<n>/same.txt
//   (n from 0 while present) while the main thread forks one child for
//   each DIR/c/<n>.txt, which deletes it and exits; the result is the
//   number of children whose deletion succeeded.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// The result (>= 0) or -errno.
long long run(const std::string& op, const char* path) {
  if (op == "unlink") return ::unlink(path) == 0 ? 0 : -errno;
  if (op == "remove") return std::remove(path) == 0 ? 0 : -errno;
  if (op == "rmdir") return ::rmdir(path) == 0 ? 0 : -errno;
  if (op == "unlinkat") return ::unlinkat(AT_FDCWD, path, 0) == 0 ? 0 : -errno;
  if (op == "unlinkat-dir") return ::unlinkat(AT_FDCWD, path, AT_REMOVEDIR) == 0 ? 0 : -errno;
  if (op == "unlinkat-handle") {
    // PATH relative to the current directory, opened as a directory handle.
    const int dir = ::open(".", O_RDONLY | O_DIRECTORY);
    const int rc = ::unlinkat(dir, path, 0) == 0 ? 0 : -errno;
    ::close(dir);
    return rc;
  }
  if (op == "fs-remove") {
    try {
      return fs::remove(path) ? 1 : 0;
    } catch (const fs::filesystem_error& e) {
      return -e.code().value();
    }
  }
  if (op == "fs-remove-ec") {
    std::error_code ec;
    const bool removed = fs::remove(path, ec);
    return ec ? -ec.value() : (removed ? 1 : 0);
  }
  if (op == "fs-remove-all") {
    try {
      return static_cast<long long>(fs::remove_all(path));
    } catch (const fs::filesystem_error& e) {
      return -e.code().value();
    }
  }
  if (op == "fs-remove-all-ec") {
    std::error_code ec;
    const auto n = fs::remove_all(path, ec);
    return ec ? -ec.value() : static_cast<long long>(n);
  }
  if (op == "fork-while-deleting") {
    const std::string dir = path;
    std::atomic<int> running{3};
    std::vector<std::thread> threads;
    for (int k = 0; k < 3; ++k) {
      threads.emplace_back([&, k] {
        for (int n = 0;; ++n) {
          const std::string item = dir + "/t" + std::to_string(k) + "/" + std::to_string(n) + "/same.txt";
          if (::unlink(item.c_str()) != 0) break;
        }
        --running;
      });
    }
    long long succeeded = 0;
    for (int n = 0;; ++n) {
      const std::string item = dir + "/c/" + std::to_string(n) + ".txt";
      if (::access(item.c_str(), F_OK) != 0) break;
      const pid_t child = ::fork();
      if (child == 0) _exit(::unlink(item.c_str()) == 0 ? 0 : 1);
      int status = 0;
      if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        ++succeeded;
      }
    }
    for (auto& t : threads) t.join();
    return succeeded;
  }
  std::fprintf(stderr, "unknown operation %s\n", op.c_str());
  return -EINVAL;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const long long r = run(argv[i], argv[i + 1]);
    if (r < 0) {
      std::printf("error %lld\n", -r);
      status = 3;
    } else {
      std::printf("ok %lld\n", r);
    }
    std::fflush(stdout);
  }
  return status;
}
