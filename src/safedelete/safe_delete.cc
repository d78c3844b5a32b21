/*
 * Decides, for each deletion the process makes, whether it becomes a move to the trash, stays a
 * native deletion, or is refused. Each public removal first calls locate, which resolves the path,
 * reads it with lstat, applies the bypass rules and the trash's own places, and returns a Step.
 * The caller then runs the passed-in native deletion, refuses with keep_in_trash, reports success,
 * or calls try_trash. try_trash runs the bulk guard, then the broker, then on Windows in the
 * sandbox a plain unlink, then the trash utility, then the platform back-end, stopping at the
 * first that succeeds. Settings, the environment reader, temporary folders and the replay set are
 * fixed at construction; only the broker can be swapped later.
 */
#include "safedelete/safe_delete.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "safedelete/child_process.h"
#include "safedelete/json_text.h"
#include "safedelete/native_ops.h"
#include "safedelete/paths.h"
#include "safedelete/platform_trash.h"
#include "safedelete/runtime_word.h"
#include "safedelete/trash_utility.h"

namespace klimora::safedelete {
namespace {

// Milliseconds the guard child may run before run_child gives up, the same 10 seconds named in the
// timeout message below.
constexpr int GUARD_TIMEOUT_MS = 10000;
// Prefix of every guard control message written just before the process exits.
constexpr const char* GUARD_ERROR = "[safe-delete][SAFE_DELETE_BULK_GUARD_ERROR] ";
constexpr const char* KEPT_IN_TRASH =
    "a trash entry with its record is not deleted for good while safe delete is on; "
    "empty the trash with QUILLO_SAFE_DELETE_ENABLED=0";

void write_stderr_line(const std::string& text) { write_error_line(text); }

// stat follows links, so a link to a regular file passes; try_trash calls it only after safe_lstat
// has already ruled links out.
bool is_regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// 1: the directory has an entry, 0: empty, -1: it cannot be listed.
int has_entries(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  // Callers test the result with != 0, so a folder that cannot be opened is treated like a
  // non-empty one and left to the native call.
  if (d == nullptr) return -1;
  int found = 0;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      found = 1;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// The names in a folder, without "." and ".."; empty when it cannot be listed.
std::vector<std::string> names_in(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = ::opendir(path.c_str());
  // An unlistable folder simply yields no names, so count_entries and empty_trash_folder see
  // nothing below it.
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  return names;
}

// The entries of a tree, the tree itself included, without following
// links; folder by folder, however deep the tree.
std::uintmax_t count_entries(const std::string& path) {
  // Starts at 1 for the root itself; a folder holding one file and one empty subfolder gives 3.
  std::uintmax_t n = 1;
  // An explicit stack of folders instead of recursion, so the depth of the tree cannot exhaust the
  // call stack.
  std::vector<std::string> folders = {path};
  while (!folders.empty()) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    for (const std::string& name : names_in(folder)) {
      ++n;
      const std::string child = folder + "/" + name;
      struct stat st{};
      // lstat, not stat: a link to a folder counts as one entry and is never descended into.
      if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) folders.push_back(child);
    }
  }
  return n;
}

long long now_ms() {
  using namespace std::chrono;
  // Wall-clock milliseconds since the epoch, used as the report's timestamp.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string fail_closed_line(const std::string& target, const std::string& reason, const std::string& detail) {
  // Fields appear in the order target, reason and, only when it is non-empty, detail.
  std::string json = "{\"target\": " + json_quote(target, NonAscii::KEEP) +
                     ", \"reason\": " + json_quote(reason, NonAscii::KEEP);
  if (!detail.empty()) json += ", \"detail\": " + json_quote(detail, NonAscii::KEEP);
  return "[safe-delete][SAFE_DELETE_FAIL_CLOSED] " + json + "}";
}

std::string report_line(const std::string& operation, const std::string& absolute, long long timestamp_ms) {
  // Ends with a line feed so record_report can append the whole line in a single write.
  return "{\"operation\":" + json_quote(operation, NonAscii::KEEP) +
         ",\"runtime\":" + json_quote(std::string(RUNTIME_WORD), NonAscii::KEEP) +
         ",\"path\":" + json_quote(absolute, NonAscii::KEEP) + ",\"timestamp\":" + std::to_string(timestamp_ms) +
         "}\n";
}

std::set<std::string> load_bulk_replay_paths(const std::optional<std::string>& replay_file) {
  std::set<std::string> paths;
  if (!replay_file) return paths;
  // A replay file that is unset or cannot be opened gives an empty set, which turns every replay
  // check off.
  const int fd = ::open(replay_file->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return paths;
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried; any other error or end of file stops with what
    // was read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Invalid UTF-8, text that does not parse, or a top-level value that is not an array discards
  // the whole file, never part of it.
  if (!is_valid_utf8(text)) return paths;
  const auto doc = json_parse(text);
  if (!doc || doc->kind != JsonValue::Kind::ARRAY) return paths;
  for (const auto& item : doc->items) {
    // Non-string elements are skipped; strings go through path_for_compare so later lookups
    // compare in the same form, and ones it rejects are dropped.
    if (item.kind != JsonValue::Kind::STRING) continue;
    if (auto comparable = path_for_compare(item.text)) paths.insert(*comparable);
  }
  return paths;
}

Outcome native_call(const std::function<int()>& call, const char* path) {
  NativeScope scope;
  // errno is cleared first so a failure that leaves it at 0 is reported as EIO rather than with a
  // stale code.
  errno = 0;
  if (call() == 0) return std::nullopt;
  const int code = errno != 0 ? errno : EIO;
  return errno_error(code, path != nullptr ? path : "");
}

void exit_bulk_guard_control(const std::string& message) {
  // The guard refuses by ending the process with status 1, never by returning an error to the
  // caller.
  write_stderr_line(message);
  std::exit(1);
}

// tmp_dirs_ is built from the member env_, which the header declares before tmp_dirs_, because the
// parameter has already been moved from by then.
SafeDelete::SafeDelete(const Settings& settings, std::string shim_dir, std::string layer_path, GetEnv env,
                       Broker* broker)
    : settings_(settings),
      shim_dir_(std::move(shim_dir)),
      layer_path_(std::move(layer_path)),
      env_(std::move(env)),
      broker_(broker),
      tmp_dirs_(build_os_tmp_dirs(env_)),
      bulk_replay_paths_(load_bulk_replay_paths(settings.bulk_replay_file)) {}

SafeDelete::Status SafeDelete::safe_lstat(const std::string& absolute, ItemFacts* facts) const {
  struct stat st{};
  // Only ENOENT counts as MISSING; any other lstat failure, such as EACCES on a parent, is
  // UNREADABLE.
  if (::lstat(absolute.c_str(), &st) != 0) return errno == ENOENT ? Status::MISSING : Status::UNREADABLE;
  // facts is filled for any item that exists, whatever its type, before the type is decided.
  if (facts != nullptr) *facts = {true, static_cast<unsigned long long>(st.st_dev)};
  if (S_ISDIR(st.st_mode)) return Status::DIRECTORY;
  if (S_ISLNK(st.st_mode)) return Status::LINK;
  return Status::OTHER;
}

bool SafeDelete::in_replay_set(const std::string& absolute) const {
  // With no replay file loaded, path_for_compare is not called at all.
  if (bulk_replay_paths_.empty()) return false;
  const auto comparable = path_for_compare(absolute);
  return comparable && bulk_replay_paths_.count(*comparable) > 0;
}

void SafeDelete::check_bulk_delete_guard(const std::string& absolute) {
  // Nothing happens unless bulk_guard_active reads the guard as on from the environment.
  if (!bulk_guard_active(env_)) return;
  const auto guard = env_text(env_, "QUILLO_SAFE_DELETE_BULK_GUARD");
  const auto node = env_text(env_, "QUILLO_NODE_BIN");
  // A missing guard or runner variable, or a guard that is not a regular file, ends the process
  // rather than letting the deletion through.
  if (!guard || !node || !is_regular_file(*guard)) {
    exit_bulk_guard_control(std::string(GUARD_ERROR) + "msg=helper-unavailable guard=" + guard.value_or("unset"));
  }
  // The child's environment clears NODE_OPTIONS and adds one more variable only when the parent's
  // run-as variable is exactly 1.
  std::vector<std::string> changes = {"NODE_OPTIONS="};
  if (const char* v = env_("QUILLO_NODE_RUN_AS_NODE"); v != nullptr && std::string(v) == "1") {
    changes.push_back("ELECTRON_RUN_AS_NODE=1");
  }
  const ChildResult child = run_child({*node, *guard, "check", "--target", absolute},
                                      child_environment(changes, layer_path_), GUARD_TIMEOUT_MS, true);
  // Every state but EXITED ends the process; exit_bulk_guard_control never returns, so these cases
  // need no break.
  switch (child.state) {
    case ChildResult::State::NOT_STARTED:
      exit_bulk_guard_control(std::string(GUARD_ERROR) + std::strerror(child.start_errno) + ": '" + *node + "'");
    case ChildResult::State::TIMED_OUT:
      exit_bulk_guard_control(std::string(GUARD_ERROR) + "guard timed out after 10 seconds: '" + *guard + "'");
    case ChildResult::State::STATUS_UNKNOWN:
      // A guard whose answer cannot be learnt has not allowed anything.
      exit_bulk_guard_control(std::string(GUARD_ERROR) + "guard exit status unknown (SIGCHLD ignored?): '" + *guard +
                              "'");
    case ChildResult::State::EXITED:
      break;
  }
  // Exit status 0 allows the deletion; any other status ends the process with the guard's trimmed
  // stderr, or, when that is empty, the prefix and e.g. exit 2.
  if (child.exit_status == 0) return;
  const std::string why = strip_white(child.err);
  exit_bulk_guard_control(why.empty() ? std::string(GUARD_ERROR) + "exit " + std::to_string(child.exit_status) : why);
}

SafeDelete::BrokerDelete SafeDelete::try_broker_delete(const std::string& absolute, bool recursive,
                                                       Outcome* passed_on) {
  // No broker, or one with host operations off, sends the move on to the local paths.
  if (broker_ == nullptr || !broker_->host_ops_enabled()) return BrokerDelete::UNAVAILABLE;
  // Always a trash-mode, non-forced delete; only recursive comes from the caller.
  const auto r = broker_->request_host_operation("delete", absolute,
                                                 {{"path", json_text_value(absolute)},
                                                  {"deleteMode", json_text_value("trash")},
                                                  {"recursive", json_bool_value(recursive)},
                                                  {"force", json_bool_value(false)}});
  if (r.error) {
    // An error marked host_op is handed back through passed_on, and try_trash returns it instead
    // of trying locally.
    if (r.error->host_op) {
      *passed_on = r.error;
      return BrokerDelete::UNAVAILABLE;
    }
    // A permission error becomes DENIED; any other error, or a reply that is not done, lets the
    // local paths try.
    return r.error->kind == Error::Kind::PERMISSION ? BrokerDelete::DENIED : BrokerDelete::UNAVAILABLE;
  }
  return r.done ? BrokerDelete::OK : BrokerDelete::UNAVAILABLE;
}

void SafeDelete::record_report(const std::string& operation, const std::string& absolute) {
  // No report path means no report; a file that cannot be opened is skipped silently, so reporting
  // never blocks a deletion.
  if (!settings_.report_path) return;
  const std::string line = report_line(operation, absolute, now_ms());
  const int fd = ::open(settings_.report_path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  // One write per line, so that lines of several writers never interleave.
  [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

Outcome SafeDelete::try_trash(const std::string& absolute, bool recursive, const ItemFacts& facts) {
  // The guard runs before everything else, so its veto stops even a broker delete.
  check_bulk_delete_guard(absolute);

  Outcome passed_on;
  switch (try_broker_delete(absolute, recursive, &passed_on)) {
    case BrokerDelete::OK:
      return std::nullopt;
    case BrokerDelete::DENIED:
      return Error::permission("[safe-delete] broker denied delete: path=" + absolute);
    case BrokerDelete::UNAVAILABLE:
      if (passed_on) return passed_on;
      break;
  }

  // Only on Windows inside the sandbox with backup at 1 is a plain regular file unlinked natively
  // and reported as native-delete; a failed unlink falls through to the trash paths.
  if (PLATFORM_WINDOWS && settings_.in_sandbox) {
    const char* backup = env_("QUILLO_FILE_BACKUP_ENABLED");
    if (backup != nullptr && std::string(backup) == "1" && safe_lstat(absolute) == Status::OTHER &&
        is_regular_file(absolute)) {
      if (!native_call([&] { return native_ops().unlink(absolute.c_str()); }, absolute.c_str())) {
        record_report("native-delete", absolute);
        return std::nullopt;
      }
    }
  }

  // Once the utility is known to be missing, nothing of it is prepared again.
  TrashUtilityResult via_utility;
  if (trash_bin_available().load() != TrashBinState::UNAVAILABLE) {
    via_utility = try_trash_via_binary(get_trash_bin(env_, shim_dir_), absolute, child_environment({}, layer_path_),
                                       trash_bin_available());
  }
  // An error from the utility ends the attempt at once; only a utility that neither moved nor
  // failed leads on to platform_trash.
  Outcome failure = via_utility.error;
  if (!failure && via_utility.moved) {
    record_report("trash", absolute);
    return std::nullopt;
  }
  if (!failure) {
    failure = platform_trash(absolute, facts);
    if (!failure) {
      record_report("trash", absolute);
      return std::nullopt;
    }
  }
  // Every failure leaves the item in place, writes the fail-closed line and returns the error;
  // nothing falls back to a native deletion.
  write_stderr_line(fail_closed_line(absolute, "trash-failed", failure->text));
  return failure;
}

SafeDelete::Target SafeDelete::locate(const char* path, const std::string* base_dir, Rule rule) const {
  Target t;
  // A null path is treated like an empty one.
  const std::string text = path != nullptr ? path : "";
  const KernelPath k = kernel_path(text, base_dir);
  if (k.absolute.empty() || (rule == Rule::FILE && k.trailing_slash)) {
    // The system refuses the call or does not find the item; a path of the
    // replay set that is already gone counts as deleted.
    if (k.error == ENOENT && !bulk_replay_paths_.empty()) {
      // Kernel resolution failed, so the replay check uses the lexical absolute path, a relative
      // path joined to base_dir first.
      const auto lexical = absolute_path(base_dir != nullptr && !text.empty() && text.front() != '/'
                                             ? *base_dir + "/" + text
                                             : text);
      if (lexical && in_replay_set(*lexical)) t.step = Step::DONE;
    }
    return t;
  }
  t.absolute = k.absolute;
  t.trailing_slash = k.trailing_slash;
  t.status = safe_lstat(t.absolute, &t.facts);
  // The parent is resolved already; only a final link has more to resolve.
  const std::string comparable =
      t.status == Status::LINK ? path_for_compare(t.absolute).value_or(t.absolute) : t.absolute;
  // A bypassed path keeps step NATIVE with status and facts filled, so the caller runs the native
  // deletion.
  if (should_bypass_safe_delete(t.absolute, tmp_dirs_, env_, &comparable)) return t;
  // Deleting in the trash is emptying it, a real deletion; but an entry
  // with its record is never destroyed by a walk that reaches the trash.
  t.place = platform_trash_place(t.absolute);
  // Any place but OUTSIDE stops here: KEPT on an existing item refuses, every other place keeps
  // NATIVE, which remove_tree turns into empty_trash_folder for a CONTAINER directory.
  if (t.place != TrashPlace::OUTSIDE) {
    if (t.place == TrashPlace::KEPT && t.status != Status::MISSING) t.step = Step::KEPT;
    return t;
  }
  switch (t.status) {
    case Status::MISSING:
      // A missing item is DONE only when it is in the replay set; otherwise it stays NATIVE with
      // status MISSING.
      if (in_replay_set(t.absolute)) t.step = Step::DONE;
      return t;
    case Status::UNREADABLE:
      return t;
    default:
      // Directories, links and other items get RULE, leaving the choice between trash and native
      // to the caller.
      t.step = Step::RULE;
      return t;
  }
}

Outcome SafeDelete::keep_in_trash(const std::string& absolute) {
  // The refusal is reported, announced on the error stream, and returned as EPERM with the path,
  // like a refusal from the system.
  record_report("kept-in-trash", absolute);
  write_stderr_line(fail_closed_line(absolute, "kept-in-trash", KEPT_IN_TRASH));
  return Error::system(EPERM, std::string(KEPT_IN_TRASH) + ": '" + absolute + "'");
}

Outcome SafeDelete::empty_trash_folder(const std::string& absolute, std::uintmax_t* count) {
  Outcome kept;
  // The walk goes on after a refused entry so every entry without a record is still removed; the
  // first refusal is kept and returned at the end.
  for (const std::string& name : names_in(absolute)) {
    const std::string child = absolute + "/" + name;
    switch (platform_trash_place(child)) {
      case TrashPlace::KEPT: {
        Outcome refused = keep_in_trash(child);
        if (!kept) kept = refused;
        break;
      }
      case TrashPlace::CONTAINER: {
        struct stat st{};
        // A CONTAINER that is not a directory falls through and is removed like any other entry.
        if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
          if (Outcome inner = empty_trash_folder(child, count); inner && !kept) kept = inner;
          break;
        }
        [[fallthrough]];
      }
      default: {
        // Counted before removal, since afterwards there is nothing to count; a folder holding two
        // files adds 3.
        const std::uintmax_t n = count_entries(child);
        if (native_remove_tree(child.c_str()) != 0) return errno_error(errno, child);
        *count += n;
      }
    }
  }
  // A kept entry is still inside, so rmdir is not tried on a folder that cannot be empty.
  if (kept) return kept;
  if (Outcome failed = native_call([&] { return native_ops().rmdir(absolute.c_str()); }, absolute.c_str())) {
    return failed;
  }
  // The folder itself counts as one more entry.
  ++*count;
  return std::nullopt;
}

Outcome SafeDelete::remove_content_then_fail(const std::string& folder, int code, std::uintmax_t* count) {
  for (const std::string& name : names_in(folder)) {
    const std::string child = folder + "/" + name;
    const NativeDelete native = [&]() -> Outcome {
      if (native_remove_tree(child.c_str()) != 0) return errno_error(errno, child);
      return std::nullopt;
    };
    std::uintmax_t n = 0;
    // Each child goes through remove_tree so the rules apply per child; the first failure is
    // returned instead of code.
    if (Outcome failed = remove_tree(child.c_str(), native, &n)) return failed;
    *count += n;
  }
  // Even when every child went, the given error stands, ENOTDIR for the folder behind link/ or
  // EBUSY for a mount point.
  return errno_error(code, folder);
}

Outcome SafeDelete::remove_file(const char* path, const std::string* base_dir, const NativeDelete& native) {
  const Target t = locate(path, base_dir, Rule::FILE);
  if (t.step == Step::DONE) return std::nullopt;
  if (t.step == Step::KEPT) return keep_in_trash(t.absolute);
  // A directory under the file rule is never trashed; it is left to the native call.
  if (t.step == Step::NATIVE || t.status == Status::DIRECTORY) return native();
  return try_trash(t.absolute, false, t.facts);
}

Outcome SafeDelete::remove_dir(const char* path, const std::string* base_dir, const NativeDelete& native) {
  const Target t = locate(path, base_dir, Rule::DIRECTORY);
  if (t.step == Step::DONE) return std::nullopt;
  if (t.step == Step::KEPT) return keep_in_trash(t.absolute);
  if (t.step == Step::NATIVE || t.status != Status::DIRECTORY) return native();
  // A non-empty or unlistable folder goes native, so only a folder that rmdir would remove is
  // trashed.
  if (has_entries(t.absolute) != 0) return native();
  // A mount point is never trashed: the system refuses its removal.
  if (is_mount_point(t.absolute)) return native();
  return try_trash(t.absolute, false, t.facts);
}

Outcome SafeDelete::remove_tree(const char* path, const NativeDelete& native, std::uintmax_t* count) {
  *count = 0;
  const Target t = locate(path, nullptr, Rule::TREE);
  if (t.step == Step::DONE) return std::nullopt;
  if (t.step == Step::KEPT) return keep_in_trash(t.absolute);
  if (t.step == Step::NATIVE) {
    if (t.place == TrashPlace::CONTAINER && t.status == Status::DIRECTORY) return empty_trash_folder(t.absolute, count);
    return native();
  }
  if (t.trailing_slash && t.status == Status::LINK) {
    // "link/" is the folder behind the link: the native removal empties it
    // and then fails, since the link is not a folder.
    struct stat st{};
    if (::stat(t.absolute.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      char resolved[PATH_MAX];
      // realpath names the folder where it really is, so its entries are trashed under their real
      // paths; failure leaves it to the native call.
      if (::realpath(t.absolute.c_str(), resolved) == nullptr) return native();
      return remove_content_then_fail(resolved, ENOTDIR, count);
    }
    return native();
  }
  if (t.status != Status::DIRECTORY) {
    // A tree removal of a single entry (a file, or a link, which is never
    // followed) removes that entry: it goes to the trash like a file.
    Outcome moved = try_trash(t.absolute, false);
    // The single entry counts as 1, and only when the move succeeded.
    if (!moved) *count = 1;
    return moved;
  }
  // A mount point is never trashed: its content goes, and the system's
  // refusal to remove the mount point itself stands.
  if (is_mount_point(t.absolute)) return remove_content_then_fail(t.absolute, EBUSY, count);
  // Counted before the move, since afterwards the tree is gone from this path; count is set only
  // on success.
  const std::uintmax_t entries = count_entries(t.absolute);
  Outcome moved = try_trash(t.absolute, true);
  if (!moved) *count = entries;
  return moved;
}

Outcome SafeDelete::remove_path_object(const char* path, const NativeDelete& native, bool* removed) {
  *removed = false;
  const Target t = locate(path, nullptr, Rule::PATH_OBJECT);
  // DONE, or a missing item the kernel could resolve, succeeds with no call; a path that could not
  // be resolved at all still reaches the native call below.
  if (t.step == Step::DONE || (t.step == Step::NATIVE && t.status == Status::MISSING && !t.absolute.empty())) {
    return std::nullopt;  // missing is fine (and so is a path of the replay set)
  }
  if (t.step == Step::KEPT) return keep_in_trash(t.absolute);
  if (t.step == Step::NATIVE) return native();
  // A non-empty or unlistable folder, or a mount point, is left to the native call.
  if (t.status == Status::DIRECTORY && (has_entries(t.absolute) != 0 || is_mount_point(t.absolute))) return native();
  Outcome moved = try_trash(t.absolute, false);
  *removed = !moved;
  return moved;
}

Outcome SafeDelete::refuse_unknown_handle(int dirfd, const char* path, const NativeDelete& native) {
  struct stat st{};
  // AT_SYMLINK_NOFOLLOW checks the entry itself, not what a final link points to.
  if (path == nullptr || ::fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) != 0) return native();
  const std::string why = "the folder of directory handle " + std::to_string(dirfd) + " cannot be found";
  write_stderr_line(fail_closed_line(path, "trash-failed", why));
  return Error::system(EPERM, why);
}

Outcome SafeDelete::native_with_diagnostic(const char* path, int dirfd, const NativeDelete& native) {
  Outcome result = native();
  // Only an EPERM failure gets the line, and only once: diagnostic_emitted stops a second line
  // when this result is passed through again.
  if (!result || result->code != EPERM || result->diagnostic_emitted) return result;
  std::string joined = path != nullptr ? path : "";
  // A relative path under a directory handle is joined to that handle's folder when it can be
  // found.
  if (dirfd != AT_FDCWD && !joined.empty() && joined.front() != '/') {
    if (const auto dir = directory_of_handle(dirfd)) joined = *dir + "/" + joined;
  }
  if (const auto absolute = absolute_path(joined)) {
    write_stderr_line(std::string(RUNTIME_WORD) + ": " + *absolute + ": Operation not permitted");
  }
  // Marked as emitted even when no absolute path could be formed and no line was written.
  result->diagnostic_emitted = true;
  return result;
}

}  // namespace klimora::safedelete
