// Runs an outside helper (the trash utility, the bulk-delete guard) as a
// child process with a time limit, capturing what it prints. It never runs
// a shell and never lets a child outlive its limit.
#pragma once

#include <string>
#include <vector>

namespace klimora::safedelete {

struct ChildResult {
  // STATUS_UNKNOWN: the child ended but its exit status cannot be learnt
  // (a program that ignores SIGCHLD has its children reaped by the system).
  enum class State { EXITED, TIMED_OUT, NOT_STARTED, STATUS_UNKNOWN };
  State state = State::NOT_STARTED;
  int exit_status = -1;  // the exit code, or 128 + signal
  int start_errno = 0;   // why it did not start
  std::string out;
  std::string err;
};

// Runs argv[0] with `environment` ("NAME=value" entries), stdin from
// /dev/null; after `timeout_ms` the child is killed. A name without a slash
// is looked up along PATH only with `search_path`.
ChildResult run_child(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                      int timeout_ms, bool search_path = false);

// The process environment with `changes` applied ("NAME=value" replaces or
// adds NAME) and the layer's own library taken out of LD_PRELOAD and
// DYLD_INSERT_LIBRARIES, so that a helper never runs under the layer.
std::vector<std::string> child_environment(const std::vector<std::string>& changes, const std::string& layer_path);

// Text without white space at either end.
std::string strip_white(const std::string& text);

}  // namespace klimora::safedelete
