// Safe delete: the rules that turn the process's deletions into moves to
// the trash. Temporary and installer paths stay real deletions; a bulk
// deletion may be vetoed by an outside guard; each move is reported; a move
// that fails leaves the item where it was and says so (fail closed). It
// never deletes an item for good that it was asked to move.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "safedelete/broker_client.h"
#include "safedelete/error.h"
#include "safedelete/platform_trash.h"
#include "safedelete/settings.h"

namespace klimora::safedelete {

// The fail-closed line, without its line feed.
std::string fail_closed_line(const std::string& target, const std::string& reason, const std::string& detail);

// The report line for one deletion, with its line feed.
std::string report_line(const std::string& operation, const std::string& absolute, long long timestamp_ms);

// The comparable paths of a bulk replay file; empty when it cannot be read.
std::set<std::string> load_bulk_replay_paths(const std::optional<std::string>& replay_file);

// The native deletion, its errno turned into an Error.
using NativeDelete = std::function<Outcome()>;

// Runs a native errno-style call inside a NativeScope.
Outcome native_call(const std::function<int()>& call, const char* path);

class SafeDelete {
 public:
  SafeDelete(const Settings& settings, std::string shim_dir, std::string layer_path, GetEnv env, Broker* broker);

  // Removal of a file (both names). `base_dir` is the folder of the
  // directory handle that a relative `path` is taken against (null: the
  // current directory).
  Outcome remove_file(const char* path, const std::string* base_dir, const NativeDelete& native);
  // Removal of an empty directory.
  Outcome remove_dir(const char* path, const std::string* base_dir, const NativeDelete& native);
  // Recursive removal; `count` gets the number of entries removed.
  Outcome remove_tree(const char* path, const NativeDelete& native, std::uintmax_t* count);
  // Path-object removal of a file or an empty directory, missing is fine;
  // `removed` says whether something went.
  Outcome remove_path_object(const char* path, const NativeDelete& native, bool* removed);
  // A deletion under a directory handle whose folder cannot be told: the
  // native call when the entry is not there (it fails as usual), else a
  // refusal with the fail-closed line, since where it would go is unknown.
  Outcome refuse_unknown_handle(int dirfd, const char* path, const NativeDelete& native);
  // Safe delete off, broker on: native, with one line when the sandbox refuses.
  Outcome native_with_diagnostic(const char* path, int dirfd, const NativeDelete& native);

  // The broker that may perform deletions on the host (none on most platforms).
  void attach_broker(Broker* broker) { broker_ = broker; }

  // One move to the trash: guard, broker, utility, platform back-end.
  // `facts`: what the rule learnt of the item already.
  Outcome try_trash(const std::string& absolute, bool recursive, const ItemFacts& facts = {});

 private:
  enum class Status { MISSING, UNREADABLE, DIRECTORY, LINK, OTHER };
  Status safe_lstat(const std::string& absolute, ItemFacts* facts = nullptr) const;
  // The common first steps of every rule: where the call lands, whether it
  // is bypassed, missing or unreadable.
  enum class Rule { FILE, DIRECTORY, TREE, PATH_OBJECT };
  // KEPT: a trash entry with its record, which a walk that reaches the
  // trash leaves in place.
  enum class Step { NATIVE, DONE, RULE, KEPT };
  struct Target {
    Step step = Step::NATIVE;
    std::string absolute;  // as the kernel resolves it; empty when it cannot be
    Status status = Status::MISSING;
    ItemFacts facts;
    TrashPlace place = TrashPlace::OUTSIDE;
    bool trailing_slash = false;  // "link/" names the folder the link points to
  };
  Target locate(const char* path, const std::string* base_dir, Rule rule) const;
  bool in_replay_set(const std::string& absolute) const;
  // Refuses to destroy a trash entry with its record, and says so.
  Outcome keep_in_trash(const std::string& absolute);
  // A tree removal of a trash folder (or its `files`, `info`): every entry
  // without its record goes for good, every one with it stays.
  Outcome empty_trash_folder(const std::string& absolute, std::uintmax_t* count);
  // What a native tree removal does to a folder it cannot remove itself (a
  // mount point, or the folder behind "link/"): its content goes, here to
  // the trash entry by entry, and then the native error `code` stands.
  Outcome remove_content_then_fail(const std::string& folder, int code, std::uintmax_t* count);
  void check_bulk_delete_guard(const std::string& absolute);
  enum class BrokerDelete { OK, DENIED, UNAVAILABLE };
  BrokerDelete try_broker_delete(const std::string& absolute, bool recursive, Outcome* passed_on);
  void record_report(const std::string& operation, const std::string& absolute);

  Settings settings_;
  std::string shim_dir_;
  std::string layer_path_;
  GetEnv env_;
  Broker* broker_;
  std::vector<std::string> tmp_dirs_;
  std::set<std::string> bulk_replay_paths_;
};

// Writes the message (with a line feed) to the error stream and ends the
// process with status 1, exit handlers included.
[[noreturn]] void exit_bulk_guard_control(const std::string& message);

}  // namespace klimora::safedelete
