/*
 * Builds the path forms the layer compares: lexical absolute paths, link-resolved comparable ones,
 * and a deletion target with only its parent resolved. should_bypass_safe_delete chains them. It
 * tests a target's comparable form against the temporary roots, then against the installer scratch
 * pattern, and only when DESKWISE_CONFIG_DIR is set against the managed-environment rule. The code
 * reads the file system and writes nothing.
 */
#include "safedelete/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "safedelete/runtime_word.h"

namespace klimora::safedelete {
namespace {

// Empty components are dropped, so "/a//b/" gives {"a", "b"}; the views point into the caller's
// text, which must outlive them.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    const size_t j = path.find('/', i);
    const size_t end = j == std::string_view::npos ? path.size() : j;
    if (end > i) parts.push_back(path.substr(i, end - i));
    i = end + 1;
  }
  return parts;
}

bool is_directory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Output always starts with "/", and ".." at the root stays there: "/a/./b//c/../d/" keeps a, b, d
// and gives "/a/b/d", while "/.." gives "/".
std::string normalize_absolute(std::string_view path) {
  std::vector<std::string_view> kept;
  for (std::string_view part : split(path)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  std::string out;
  for (std::string_view part : kept) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

std::optional<std::string> absolute_path(std::string_view path) {
  if (path.empty()) return std::nullopt;
  if (path.front() == '/') return normalize_absolute(path);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return std::nullopt;
  std::string joined = cwd;
  joined += '/';
  joined += path;
  return normalize_absolute(joined);
}

std::string resolve_links(const std::string& absolute) {
  char buf[PATH_MAX];
  if (::realpath(absolute.c_str(), buf) != nullptr) return buf;
  // Resolve the longest existing head and append the rest lexically.
  std::vector<std::string_view> parts = split(absolute);
  // The full path already failed, so the search starts one component shorter and ends at "/". With
  // only /d/link existing, "/d/link/missing/file" resolves "/d/link" and appends "missing" and
  // "file" to its target.
  for (size_t keep = parts.size(); keep-- > 0;) {
    std::string head;
    for (size_t k = 0; k < keep; ++k) head += "/" + std::string(parts[k]);
    if (head.empty()) head = "/";
    if (::realpath(head.c_str(), buf) == nullptr) continue;
    std::string out = buf;
    for (size_t k = keep; k < parts.size(); ++k) {
      if (out != "/") out += '/';
      out += parts[k];
    }
    return normalize_absolute(out);
  }
  return absolute;
}

std::optional<std::string> directory_of_handle(int dirfd) {
  char dir[PATH_MAX + 1] = {};
#ifdef F_GETPATH
  if (::fcntl(dirfd, F_GETPATH, dir) == -1) return std::nullopt;
#else
  char link[40];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
  const ssize_t n = ::readlink(link, dir, sizeof dir - 1);
  if (n <= 0) return std::nullopt;
  dir[n] = '\0';
#endif
  if (dir[0] != '/') return std::nullopt;
#ifndef F_GETPATH
  // The system names a folder by its current path, and marks one that is
  // gone with " (deleted)"; only a name with that ending needs a closer look.
  static constexpr char GONE[] = " (deleted)";
  const size_t length = std::strlen(dir);
  // A name without that ending is taken as it is; a folder truly named with that ending falls
  // through and still passes the inode check below.
  if (length < sizeof GONE - 1 || std::strcmp(dir + length - (sizeof GONE - 1), GONE) != 0) return std::string(dir);
#endif
  // The name read back may be stale (a folder removed meanwhile): it counts
  // only when it still names the handle's own folder.
  struct stat by_handle{}, by_name{};
  if (::fstat(dirfd, &by_handle) != 0 || !S_ISDIR(by_handle.st_mode)) return std::nullopt;
  // A removed folder fails here, because its name is gone or names another file; on macOS every
  // name gets this check.
  if (::stat(dir, &by_name) != 0 || by_name.st_dev != by_handle.st_dev || by_name.st_ino != by_handle.st_ino) {
    return std::nullopt;
  }
  return std::string(dir);
}

KernelPath kernel_path(std::string_view path, const std::string* base_dir) {
  KernelPath k;
  if (path.empty()) {
    k.error = ENOENT;
    return k;
  }
  std::string p;
  // An absolute path ignores base_dir; a relative one without a base_dir stays relative, so
  // realpath resolves its parent against the current directory.
  if (path.front() != '/' && base_dir != nullptr) {
    p = *base_dir;
    p += '/';
  }
  p += path;
  while (p.size() > 1 && p.back() == '/') {
    p.pop_back();
    k.trailing_slash = true;
  }
  const size_t slash = p.rfind('/');
  const std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
  // The kernel will not remove ".", ".." or "/", so these get EINVAL.
  if (last == "." || last == ".." || p == "/") {
    k.dot_name = true;
    k.error = EINVAL;
    return k;
  }
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  char resolved[PATH_MAX];
  if (base_dir != nullptr && parent == *base_dir) {
    // The handle's folder as the system named it is already resolved.
    k.absolute = parent;
  } else if (::realpath(parent.c_str(), resolved) != nullptr) {
    k.absolute = resolved;
  } else {
    k.error = errno != 0 ? errno : ENOENT;
    return k;
  }
  // The last component is not resolved, so a final symbolic link names the link itself, not its
  // target.
  if (k.absolute != "/") k.absolute += '/';
  k.absolute += last;
  return k;
}

std::optional<std::string> path_for_compare(std::string_view path) {
  auto absolute = absolute_path(path);
  if (!absolute) return std::nullopt;
  return resolve_links(*absolute);
}

bool is_under_root(std::string_view target, std::string_view root) {
  // The target must be longer than the root and continue with a separator: "/tmp" is not under
  // "/tmp", and "/tmpx/a" is not under "/tmp"; under "/" any longer absolute path is.
  if (root.empty() || target.size() <= root.size()) return false;
  if (root == "/") return target.front() == '/';
  return target.substr(0, root.size()) == root && target[root.size()] == '/';
}

std::vector<std::string> build_os_tmp_dirs(const GetEnv& env) {
  std::vector<std::string> candidates;
  std::string process_tmp = "/tmp";
  // The first variable that names an existing directory wins, otherwise "/tmp"; it becomes the
  // first root.
  for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
    auto v = env_text(env, name);
    if (v && is_directory(*v)) {
      process_tmp = *v;
      break;
    }
  }
  candidates.push_back(process_tmp);
  if (!PLATFORM_WINDOWS) {
    candidates.push_back("/tmp");
    candidates.push_back("/private/tmp");
  }
  std::vector<std::string> roots;
  for (const auto& c : candidates) {
    auto comparable = path_for_compare(c);
    // A root that resolves to "/" would cover every path, so it is dropped, as is any candidate
    // that is not a directory.
    if (!comparable || *comparable == "/" || !is_directory(*comparable)) continue;
    bool seen = false;
    // Duplicates after resolution keep their first place, so a TMPDIR linked to /tmp adds it only
    // once.
    for (const auto& r : roots) seen = seen || r == *comparable;
    if (!seen) roots.push_back(*comparable);
  }
  return roots;
}

bool is_in_installer_temp(std::string_view comparable, std::span<const std::string_view> package_dirs) {
  const auto parts = split(comparable);
  // The name may not be the last component, since the next one is tested:
  // "/env/lib/site-packages/~ip" matches, "/env/lib/site-packages" does not.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    for (std::string_view name : package_dirs) {
      if (parts[i] != name) continue;
      const std::string_view next = parts[i + 1];
      if (next.starts_with("~") || next.starts_with("accesstest_deleteme")) return true;
    }
  }
  return false;
}

bool is_in_managed_env_packages(std::string_view target, const ManagedEnvFacts& f) {
  if (!f.config_dir || !f.runtime_prefix || !f.program_path || f.installer_name.empty()) return false;
  const auto env_dir = path_for_compare(*f.config_dir + "/binaries/" + std::string(f.runtime_word) + "/envs/default");
  const auto prefix = path_for_compare(*f.runtime_prefix);
  // The environment built from the config folder must resolve to the running runtime's prefix, and
  // the program must be that environment's bin/ installer.
  if (!env_dir || !prefix || *env_dir != *prefix) return false;
  const auto program = path_for_compare(*f.program_path);
  if (!program || *program != *env_dir + "/bin/" + std::string(f.installer_name)) return false;
  const auto t = path_for_compare(target);
  if (!t || !is_under_root(*t, *env_dir)) return false;
  const auto rel = split(std::string_view(*t).substr(env_dir->size() + 1));
  // Below the environment the target needs lib, a component starting with the runtime word, a
  // package directory name and at least one more: "lib/py3.11/site-packages/pkg" with "py" passes.
  if (rel.size() < 4 || rel[0] != "lib" || !rel[1].starts_with(f.runtime_word)) return false;
  for (std::string_view name : f.package_dirs) {
    if (rel[2] == name) return true;
  }
  return false;
}

ManagedEnvFacts current_managed_env_facts(const GetEnv& env) {
  ManagedEnvFacts f{RUNTIME_WORD, PACKAGE_DIR_NAMES, INSTALLER_NAME, env_text(env, "DESKWISE_CONFIG_DIR"),
                    std::nullopt, std::nullopt};
  if (!f.config_dir) return f;
  // A native program's installation prefix is the directory above its bin/.
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    std::string path(exe, static_cast<size_t>(n));
    const size_t bin = path.rfind('/');
    // The prefix is the text before the second-to-last slash: "/opt/e/bin/python" gives "/opt/e",
    // "/bin/x" gives "/", and "/x" leaves the prefix unset.
    const size_t prefix = bin == std::string::npos || bin == 0 ? std::string::npos : path.rfind('/', bin - 1);
    if (prefix != std::string::npos) f.runtime_prefix = prefix == 0 ? "/" : path.substr(0, prefix);
  }
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string first;
  if (std::getline(cmdline, first, '\0') && !first.empty()) f.program_path = first;
  return f;
}

bool should_bypass_safe_delete(std::string_view absolute, const std::vector<std::string>& tmp_dirs,
                               const GetEnv& env, const std::string* known_comparable) {
  const auto comparable = known_comparable != nullptr ? std::optional<std::string>(*known_comparable)
                                                      : path_for_compare(absolute);
  // No comparable form (an empty path or an unreadable current directory) means no bypass.
  if (!comparable) return false;
  for (const auto& root : tmp_dirs) {
    if (is_under_root(*comparable, root)) return true;
  }
  if (is_in_installer_temp(*comparable, PACKAGE_DIR_NAMES)) return true;
  if (!env_text(env, "DESKWISE_CONFIG_DIR")) return false;
  return is_in_managed_env_packages(absolute, current_managed_env_facts(env));
}

bool is_mount_point(const std::string& path) {
  if (path == "/") return true;
  struct stat self{}, parent{};
  if (::lstat(path.c_str(), &self) != 0) return false;
  if (S_ISLNK(self.st_mode)) return false;
#ifdef STATX_ATTR_MOUNT_ROOT
  // A bind mount of a folder of the same file system has the device of its
  // parent; the system tells its root apart.
  struct statx sx{};
  // The mount-root bit counts only when the mask says the file system reports it; otherwise the
  // device test below decides.
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
#endif
  const size_t slash = path.rfind('/');
  const std::string up = slash == 0 ? "/" : path.substr(0, slash);
  if (::lstat(up.c_str(), &parent) != 0) return false;
  // A device other than the lexical parent's marks a mount root, and so does an inode equal to the
  // parent's.
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte sets the number of continuation bytes: 110xxxxx one, 1110xxxx two, 11110xxx
    // three; a stray continuation byte or any other lead byte is invalid.
    int extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
    if (extra < 0 || (extra > 0 && i + static_cast<size_t>(extra) >= s.size())) return false;
    unsigned cp = extra == 0 ? b : extra == 1 ? (b & 0x1Fu) : extra == 2 ? (b & 0x0Fu) : (b & 0x07u);
    for (int k = 1; k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3Fu);
    }
    static constexpr unsigned MIN[] = {0, 0x80, 0x800, 0x10000};
    // MIN rejects overlong forms ("\xC0\xAF" decodes to 0x2F, below 0x80); the other bounds reject
    // values past U+10FFFF and surrogates such as "\xED\xA0\x80".
    if (cp < MIN[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += static_cast<size_t>(extra) + 1;
  }
  return true;
}

}  // namespace klimora::safedelete
