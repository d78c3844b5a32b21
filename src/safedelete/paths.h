// Paths as the layer compares them: lexically absolute, resolved through
// symbolic links, and the bypass rules that decide which deletions stay
// real deletions (temporary directories, a package installer's own scratch
// directories). It only looks at the file system; it never changes it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "safedelete/settings.h"

namespace klimora::safedelete {

// The path made absolute against the current directory, lexically: "." and
// ".." collapsed, symbolic links not resolved. nullopt for an empty path or
// when the current directory cannot be read.
std::optional<std::string> absolute_path(std::string_view path);

// Collapses "." and ".." and repeated separators of an absolute path.
std::string normalize_absolute(std::string_view path);

// The absolute path with every symbolic link resolved as far as the path
// exists; the missing rest is appended as it is.
std::string resolve_links(const std::string& absolute);

// The folder that a directory handle stands for, read from the system
// (/proc/self/fd/N on Linux, F_GETPATH on macOS) and checked to be that
// very folder still; nullopt when it cannot be told.
std::optional<std::string> directory_of_handle(int dirfd);

// The path a deletion acts on, found as the kernel finds it: the parent
// folder with every symbolic link resolved (so "lnk/../f" is the "f" beside
// the link's target), then the last component unchanged.
struct KernelPath {
  std::string absolute;         // empty when the parent cannot be resolved
  int error = 0;                // why not (errno of the parent's resolution)
  bool trailing_slash = false;  // the caller's text ended with "/"
  bool dot_name = false;        // the last component is "." or ".."
};
// `base_dir` (absolute) is the folder of a directory handle for a relative path.
KernelPath kernel_path(std::string_view path, const std::string* base_dir);

// The comparable form: absolute, links resolved (case kept on this platform).
std::optional<std::string> path_for_compare(std::string_view path);

// True when `target` lies strictly inside `root` (both comparable); a root
// is not inside itself.
bool is_under_root(std::string_view target, std::string_view root);

// The temporary roots: the process's temporary directory, then /tmp and
// /private/tmp, made comparable; file-system roots, missing directories and
// duplicates dropped.
std::vector<std::string> build_os_tmp_dirs(const GetEnv& env);

// A component (not the last) equals one of the package directory names and
// the next one begins with "~" or "accesstest_deleteme".
bool is_in_installer_temp(std::string_view comparable, std::span<const std::string_view> package_dirs);

// What the managed-environment rule needs to know about the running process.
struct ManagedEnvFacts {
  std::string_view runtime_word;
  std::span<const std::string_view> package_dirs;
  std::string_view installer_name;
  std::optional<std::string> config_dir;      // DESKWISE_CONFIG_DIR
  std::optional<std::string> runtime_prefix;  // the running runtime's installation prefix
  std::optional<std::string> program_path;    // the first command-line element
};

// The target lies in the managed environment's package directory and the
// process is that environment's package installer.
bool is_in_managed_env_packages(std::string_view target, const ManagedEnvFacts& facts);

// The facts of this process for the rule above.
ManagedEnvFacts current_managed_env_facts(const GetEnv& env);

// Whether a deletion of `absolute` stays a real deletion. `comparable` is
// its comparable form when the caller already has it.
bool should_bypass_safe_delete(std::string_view absolute, const std::vector<std::string>& tmp_dirs,
                               const GetEnv& env, const std::string* comparable = nullptr);

// Whether the folder is the root of a mount (a bind mount of a folder of
// the same file system included); "/" is one.
bool is_mount_point(const std::string& path);

// Whether the text is valid UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace klimora::safedelete
