/*
 * Runs a helper command as a child process and collects its output. child_environment copies the
 * current environment, applies NAME=value changes, and can remove one preload library from
 * LD_PRELOAD and DYLD_INSERT_LIBRARIES. run_child spawns with stdin from /dev/null and stdout and
 * stderr on non-blocking pipes. It then loops: it checks for exit without blocking and polls the
 * pipes in slices of at most 20 ms. On exit it drains what remains and reports the status; past
 * the deadline it kills and reaps the child and reports a timeout.
 */
#include "safedelete/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

extern char** environ;

namespace klimora::safedelete {
namespace {

// Shell convention: a signal death is 128 plus the signal, e.g. SIGKILL (9) gives 137. Anything
// else gives -1.
int status_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reads until the pipe would block. End of file or a real error closes the descriptor and sets it
// to -1, which the loops in run_child skip.
void drain(int& fd, std::string& into) {
  if (fd < 0) return;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (n < 0 && errno != EAGAIN)) {
      ::close(fd);
      fd = -1;
    }
    return;
  }
}

std::string without_layer(const std::string& list, const std::string& layer_path) {
  std::string kept;
  size_t i = 0;
  // The <= lets the last item, ending at list.size(), be read before i moves past the end.
  while (i <= list.size()) {
    size_t j = list.find_first_of(": ", i);
    if (j == std::string::npos) j = list.size();
    const std::string item = list.substr(i, j - i);
    const bool ours = !item.empty() && (item == layer_path || (item.find('/') == std::string::npos &&
                                                               layer_path.ends_with("/" + item)));
    if (!item.empty() && !ours) {
      if (!kept.empty()) kept += ':';
      kept += item;
    }
    i = j + 1;
  }
  return kept;
}

}  // namespace

std::string strip_white(const std::string& text) {
  const char* ws = " \t\n\r\f\v";
  const size_t b = text.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return text.substr(b, text.find_last_not_of(ws) - b + 1);
}

std::vector<std::string> child_environment(const std::vector<std::string>& changes, const std::string& layer_path) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& change : changes) {
    // The name keeps its '=', so a change to PATH does not touch PATHEXT.
    const std::string name = change.substr(0, change.find('=') + 1);
    bool replaced = false;
    for (auto& entry : env) {
      if (entry.starts_with(name)) {
        entry = change;
        replaced = true;
      }
    }
    if (!replaced) env.push_back(change);
  }
  // With no layer path, the preload variables keep their values after the changes.
  if (layer_path.empty()) return env;
  for (auto& entry : env) {
    for (const std::string name : {"LD_PRELOAD=", "DYLD_INSERT_LIBRARIES="}) {
      if (entry.starts_with(name)) entry = name + without_layer(entry.substr(name.size()), layer_path);
    }
  }
  return env;
}

ChildResult run_child(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                      int timeout_ms, bool search_path) {
  ChildResult result;
  int out_pipe[2];
  int err_pipe[2];
  // Pipes are close-on-exec; the dup2 actions give the child copies on 1 and 2, which stay open
  // across exec.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    result.start_errno = errno;
    return result;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.start_errno = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = search_path ? ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data())
                             : ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    // posix_spawn returns the error number rather than setting errno.
    result.start_errno = rc;
    return result;
  }
  int fds[2] = {out_pipe[0], err_pipe[0]};
  // Non-blocking, so drain stops at EAGAIN instead of waiting for more output.
  for (int fd : fds) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  bool exited = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    bool status_lost = false;
    if (!exited) {
      const pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) exited = true;
      // ECHILD means the child can no longer be waited for; it counts as exited with an unknown
      // status.
      if (w < 0 && errno == ECHILD) exited = status_lost = true;
    }
    if (exited) {
      // Whatever the child wrote is in the pipes now; a grandchild that
      // keeps them open does not hold the caller.
      drain(fds[0], result.out);
      drain(fds[1], result.err);
      for (int& fd : fds) {
        if (fd >= 0) ::close(fd), fd = -1;
      }
      result.state = status_lost ? ChildResult::State::STATUS_UNKNOWN : ChildResult::State::EXITED;
      result.exit_status = status_lost ? -1 : status_code(status);
      return result;
    }
    // Checked after the exit test, so a child found exited on the last pass is reported as exited,
    // not timed out.
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      for (int& fd : fds) {
        if (fd >= 0) ::close(fd), fd = -1;
      }
      result.state = ChildResult::State::TIMED_OUT;
      return result;
    }
    pollfd p[2];
    nfds_t n = 0;
    for (int fd : fds) {
      if (fd >= 0) p[n++] = {fd, POLLIN, 0};
    }
    // Slices of at most 20 ms bound how late an exit is noticed; with both pipes closed, poll just
    // sleeps for the slice.
    const int slice = static_cast<int>(left < 20 ? left : 20);
    if (n == 0) {
      ::poll(nullptr, 0, slice);
    } else if (::poll(p, n, slice) > 0) {
      drain(fds[0], result.out);
      drain(fds[1], result.err);
    }
  }
}

}  // namespace klimora::safedelete
