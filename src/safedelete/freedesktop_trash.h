// The freedesktop trash: moves an item into the home trash or a volume's
// trash with a `.trashinfo` record beside it, so that a file manager can
// put it back. It never overwrites an entry and never leaves a record
// behind for an item it did not move.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "safedelete/error.h"
#include "safedelete/platform_trash.h"
#include "safedelete/settings.h"

namespace klimora::safedelete {

// Fixed when the layer is loaded.
struct FreedesktopTrash {
  unsigned uid = 0;
  std::string home;        // the home directory
  std::string data_home;   // XDG_DATA_HOME when absolute, else ~/.local/share
  std::string home_trash;  // data home/Trash
};

FreedesktopTrash load_freedesktop_trash(const GetEnv& env);

// The path as a URI path (RFC 2396, as the freedesktop Trash specification
// asks): letters, digits, "-", ".", "_", "~" and "/" stay; every other byte,
// "%" and the space among them, becomes %XX (upper-case hex).
std::string trashinfo_encode(std::string_view path);

// The longest entry name: the name and ".trashinfo" fit the 255-byte limit.
inline constexpr size_t MAX_ENTRY_NAME = 255 - 10;

// The three lines of a `.trashinfo` file for that encoded path and time.
std::string trashinfo_text(const std::string& encoded_path, std::time_t when);

// The n-th candidate entry name for `name` (n = 0 is the name itself):
// report.txt -> report.1.txt, a.tar.gz -> a.tar.1.gz, .profile -> .profile.1.
// A candidate longer than MAX_ENTRY_NAME loses bytes at the end of its stem
// (never inside a UTF-8 character), so that the extension stays.
std::string trash_entry_candidate(std::string_view name, unsigned n);

// The trash of a mount point, as the freedesktop Trash specification checks
// it: `.Trash`/uid when `.Trash` is a real folder with the sticky bit, else
// `.Trash-`uid; created (mode 700) when missing. The folder used must be a
// real folder owned by the user with mode 700; a PERMISSION error says no
// such folder can be trusted on this volume.
Outcome find_ext_volume_trash(const std::string& mount_point, unsigned uid, std::string* trash_dir);

// Moves `path` into `trash_dir`, recording it relative to `top_dir` when it
// lies below it. `path`'s parent folder has its links resolved already. A
// rename across devices becomes a copy (owner, mode, times, extended
// attributes and hard links kept where the process may) and a removal.
Outcome trash_move(const std::string& path, const std::string& trash_dir, const std::string& top_dir);

// Moves `absolute` into the home trash or its volume's trash; `device` is
// the item's device when the caller knows it already.
Outcome freedesktop_platform_trash(const FreedesktopTrash& trash, const std::string& absolute,
                                   const unsigned long long* device = nullptr);

// Whether the comparable path is the home trash, a volume's trash of this
// user, or lies inside one.
bool freedesktop_trash_contains(const FreedesktopTrash& trash, const std::string& comparable);

// Where the comparable path lies in the home trash or a volume's trash of
// this user (see TrashPlace).
TrashPlace freedesktop_trash_place(const FreedesktopTrash& trash, const std::string& comparable);

// Taken before a fork and given up after it, in the parent and the child,
// so that no lock of the trash is held by a thread the child does not have.
void freedesktop_fork_prepare();
void freedesktop_fork_after();

}  // namespace klimora::safedelete
