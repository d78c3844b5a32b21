/*
 * Names, locates and runs the outside trash utility for one item, and keeps a three-state mark of
 * whether that utility can be started. get_trash_bin builds the expected path from uname and the
 * environment through trash_utility_file_name. try_trash_via_binary runs the utility as a child
 * and turns its outcome into a move, a refusal, or a quiet result that leaves the platform
 * back-end to act. Once the mark reads UNAVAILABLE, later calls return at once without starting a
 * child.
 */
#include "safedelete/trash_utility.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cctype>

#include "safedelete/child_process.h"
#include "safedelete/runtime_word.h"

namespace klimora::safedelete {
namespace {

constexpr int TRASH_UTILITY_TIMEOUT_MS = 5000;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// lstat does not follow links, so an item that is itself a symbolic link counts as present even
// when its target is gone.
bool exists_no_follow(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string trash_utility_file_name(const std::string& system_name, const std::string& machine, bool windows) {
  const std::string system_word = windows ? "win32" : lower(system_name);
  const std::string m = lower(machine);
  // Only these spellings are merged; any other machine word passes through lowercased, so
  // "riscv64" stays "riscv64".
  const std::string arch = (m == "arm64" || m == "aarch64") ? "arm64" : (m == "x86_64" || m == "amd64") ? "x64" : m;
  return system_word + "-" + arch + (windows ? ".exe" : "");
}

std::string get_trash_bin(const GetEnv& env, const std::string& shim_dir) {
  struct utsname u{};
  ::uname(&u);
  const std::string name = trash_utility_file_name(u.sysname, u.machine, PLATFORM_WINDOWS);
  if (auto dir = env_text(env, "TROVE_TRASH_DIR")) return *dir + "/" + name;
  return shim_dir + "/../trove-trash/" + name;
}

std::atomic<TrashBinState>& trash_bin_available() {
  // A function-local static, so there is one mark per process, created on the first call and
  // shared by every caller.
  static std::atomic<TrashBinState> mark{TrashBinState::UNDETERMINED};
  return mark;
}

TrashUtilityResult try_trash_via_binary(const std::string& utility, const std::string& absolute,
                                        const std::vector<std::string>& environment,
                                        std::atomic<TrashBinState>& mark) {
  TrashUtilityResult r;
  if (mark.load() == TrashBinState::UNAVAILABLE) return r;
  // Recorded before the child runs so that on Windows the item vanishing afterwards counts as a
  // move, even after a timeout or a non-zero exit.
  const bool existed = exists_no_follow(absolute);
  const ChildResult child = run_child({utility, absolute}, environment, TRASH_UTILITY_TIMEOUT_MS);
  switch (child.state) {
    case ChildResult::State::NOT_STARTED:
      // EACCES means the file may not be executed, which does not settle availability, so the mark
      // is left as it was.
      if (child.start_errno != EACCES) mark = TrashBinState::UNAVAILABLE;
      return r;
    case ChildResult::State::TIMED_OUT:
      if (PLATFORM_WINDOWS && existed && !exists_no_follow(absolute)) {
        mark = TrashBinState::AVAILABLE;
        r.moved = true;
      }
      return r;
    case ChildResult::State::STATUS_UNKNOWN:
      // Whether it moved the item cannot be told: a refusal, never a success.
      // The layer's own error texts go to its report file; it links no catalogue.
      r.error = Error::other("[safe-delete] 操作失败: exit status unknown (SIGCHLD ignored?)");  // catalogue-exempt: report text
      return r;
    case ChildResult::State::EXITED:
      break;
  }
  if (child.exit_status == 0 || (PLATFORM_WINDOWS && existed && !exists_no_follow(absolute))) {
    mark = TrashBinState::AVAILABLE;
    r.moved = true;
    return r;
  }
  // A refusal leaves the mark untouched; with silent stderr and exit 3 the reason becomes "exit
  // 3".
  std::string why = strip_white(child.err);
  if (why.empty()) why = "exit " + std::to_string(child.exit_status);
  r.error = Error::other("[safe-delete] 操作失败: " + why);  // catalogue-exempt: the layer's report text
  return r;
}

}  // namespace klimora::safedelete
