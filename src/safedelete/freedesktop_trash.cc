#include "safedelete/freedesktop_trash.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "safedelete/native_ops.h"
#include "safedelete/paths.h"

namespace klimora::safedelete {
namespace {

constexpr mode_t TRASH_DIR_MODE = 0700;
constexpr mode_t TRASHINFO_MODE = 0600;

bool lexists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// mkdir -p with mode 700 for every level it creates.
Outcome make_dirs(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Outcome{} : Outcome{errno_error(ENOTDIR, path)};
  }
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto e = make_dirs(path.substr(0, slash))) return e;
  }
  if (::mkdir(path.c_str(), TRASH_DIR_MODE) != 0 && errno != EEXIST) return errno_error(errno, path);
  return std::nullopt;
}

std::string last_component(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The copies made across devices in this process, by the source's device
// and inode: a later item that shares the inode (a hard link deleted on
// its own) is linked to the earlier copy instead of copied again.
struct InodeKey {
  dev_t dev;
  ino_t ino;
  bool operator==(const InodeKey& o) const { return dev == o.dev && ino == o.ino; }
};
struct InodeKeyHash {
  size_t operator()(const InodeKey& k) const { return std::hash<unsigned long long>()(k.ino * 31u + k.dev); }
};
std::mutex g_copies_mutex;
auto* const g_copies = new std::unordered_map<InodeKey, std::string, InodeKeyHash>;

std::optional<std::string> earlier_copy(const struct stat& st) {
  std::lock_guard<std::mutex> lock(g_copies_mutex);
  auto it = g_copies->find({st.st_dev, st.st_ino});
  if (it == g_copies->end()) return std::nullopt;
  // Still there and still the same content as far as size and time tell.
  struct stat copy{};
  if (::lstat(it->second.c_str(), &copy) != 0 || copy.st_size != st.st_size ||
      copy.st_mtim.tv_sec != st.st_mtim.tv_sec || copy.st_mtim.tv_nsec != st.st_mtim.tv_nsec) {
    g_copies->erase(it);
    return std::nullopt;
  }
  return it->second;
}

void note_copy(const struct stat& st, const std::string& copy) {
  std::lock_guard<std::mutex> lock(g_copies_mutex);
  if (g_copies->size() > 4096) g_copies->clear();
  (*g_copies)[{st.st_dev, st.st_ino}] = copy;
}

// Owner, group, mode, extended attributes and times of a copied entry, as
// far as the process may set them: what it may not set is left as made.
// `fd` is the copy open (-1 for a link or a special file), set by name
// under `dir` otherwise.
void keep_metadata(int fd, int dir, const char* name, const struct stat& st, int source_fd) {
  if (fd >= 0) {
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
      // Not the owner's to give: at least the group where it may.
      [[maybe_unused]] const int r = ::fchown(fd, static_cast<uid_t>(-1), st.st_gid);
    }
    if (source_fd >= 0) {
      std::vector<char> names(4096);
      ssize_t n = ::flistxattr(source_fd, names.data(), names.size());
      if (n < 0 && errno == ERANGE) {
        const ssize_t want = ::flistxattr(source_fd, nullptr, 0);
        if (want > 0) {
          names.resize(static_cast<size_t>(want));
          n = ::flistxattr(source_fd, names.data(), names.size());
        }
      }
      std::vector<char> value;
      for (ssize_t at = 0; n > 0 && at < n;) {
        const char* key = names.data() + at;
        at += static_cast<ssize_t>(std::strlen(key)) + 1;
        const ssize_t size = ::fgetxattr(source_fd, key, nullptr, 0);
        if (size < 0) continue;
        value.resize(static_cast<size_t>(size) + 1);
        const ssize_t got = ::fgetxattr(source_fd, key, value.data(), value.size());
        if (got >= 0) ::fsetxattr(fd, key, value.data(), static_cast<size_t>(got), 0);
      }
    }
    // After chown, which drops set-id bits, and after an access list, which
    // sets the group bits from its mask.
    ::fchmod(fd, st.st_mode & 07777);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(fd, times);
    return;
  }
  ::fchownat(dir, name, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
  if (!S_ISLNK(st.st_mode)) ::fchmodat(dir, name, st.st_mode & 07777, 0);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(dir, name, times, AT_SYMLINK_NOFOLLOW);
}

// Copies the bytes of one open file into another with the move's buffer.
int copy_bytes(int in, int out, std::vector<char>& buf) {
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return w < 0 ? errno : EIO;
      done += w;
    }
  }
}

// Makes the copy of one entry that is not a folder: `name` under
// `dst_dir`, from `name` under `src_dir`. An entry that shares its inode
// with one copied before in this process becomes a hard link to that copy.
int copy_leaf(int src_dir, const char* src_name, int dst_dir, const char* name, const struct stat& st,
              const std::string& dst_path, std::vector<char>& buf) {
  // The last name of an inode has a link count of 1 again, so every file is looked up.
  if (S_ISREG(st.st_mode)) {
    if (const auto copy = earlier_copy(st)) {
      if (::linkat(AT_FDCWD, copy->c_str(), dst_dir, name, 0) == 0) return 0;
      if (errno == EEXIST) return EEXIST;
    }
  }
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
    const ssize_t n = ::readlinkat(src_dir, src_name, target.data(), target.size());
    if (n < 0) return errno;
    target.resize(static_cast<size_t>(n));
    if (::symlinkat(target.c_str(), dst_dir, name) != 0) return errno;
    keep_metadata(-1, dst_dir, name, st, -1);
    return 0;
  }
  if (!S_ISREG(st.st_mode)) {
    if (::mknodat(dst_dir, name, st.st_mode, st.st_rdev) != 0) return errno;
    keep_metadata(-1, dst_dir, name, st, -1);
    return 0;
  }
  const int in = ::openat(src_dir, src_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return errno;
  const int out = ::openat(dst_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    const int code = errno;
    ::close(in);
    return code;
  }
  int code = copy_bytes(in, out, buf);
  if (code == 0) keep_metadata(out, dst_dir, name, st, in);
  if (::close(out) != 0 && code == 0) code = errno;
  ::close(in);
  if (code != 0) ::unlinkat(dst_dir, name, 0);  // the copy made here, never the source
  if (code == 0 && st.st_nlink > 1) note_copy(st, dst_path);
  return code;
}

// One folder of a copy in progress: both folders open, the names still to
// copy, and the source folder's status, set on the copy once it is full.
struct CopyLevel {
  int src = -1;
  int dst = -1;
  std::string dst_path;
  std::vector<std::string> names;
  size_t next = 0;
  struct stat st{};
};

// The names in an open folder, without "." and "..".
int list_names(int dir, std::vector<std::string>* names) {
  const int fd = ::dup(dir);
  if (fd < 0) return errno;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int code = errno;
    ::close(fd);
    return code;
  }
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names->emplace_back(e->d_name);
  }
  const int code = errno;
  ::closedir(d);
  return code;
}

// Opens `name` under `src_dir` (a folder, not through a link), makes the
// folder `name` under `dst_dir` and pushes the level.
int enter_folder(int src_dir, const char* src_name, int dst_dir, const char* name, const struct stat& st,
                 const std::string& dst_path, std::vector<CopyLevel>& stack) {
  CopyLevel level;
  level.st = st;
  level.dst_path = dst_path;
  level.src = ::openat(src_dir, src_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (level.src < 0) return errno;
  if (::mkdirat(dst_dir, name, 0700) != 0) {
    const int code = errno;
    ::close(level.src);
    return code;
  }
  level.dst = ::openat(dst_dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int code = level.dst < 0 ? errno : list_names(level.src, &level.names);
  if (code != 0) {
    ::close(level.src);
    if (level.dst >= 0) ::close(level.dst);
    ::unlinkat(dst_dir, name, AT_REMOVEDIR);  // the empty folder made here
    return code;
  }
  stack.push_back(std::move(level));
  return 0;
}

// Copies the entry `name` of the folder `from_dir` to `name` of `to_dir`,
// a folder with everything in it, level by level with one buffer (however
// deep the tree). `created` says whether the top entry was made: an entry
// that was there already is never touched.
Outcome copy_entry(const std::string& from_dir, const std::string& name, const std::string& to_dir,
                   const std::string& to_name, bool* created) {
  // The copy's own clean-up removals are native, never the layer's rules.
  NativeScope scope;
  *created = false;
  const std::string from = from_dir + "/" + name;
  const std::string to = to_dir + "/" + to_name;
  const int src_parent = ::open(from_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (src_parent < 0) return errno_error(errno, from_dir);
  const int dst_parent = ::open(to_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dst_parent < 0) {
    const int code = errno;
    ::close(src_parent);
    return errno_error(code, to_dir);
  }
  std::vector<char> buf(1 << 16);
  std::vector<CopyLevel> stack;
  std::string failed_at = to;
  int code = 0;
  struct stat st{};
  if (::fstatat(src_parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    code = errno;
    failed_at = from;
  } else if (S_ISDIR(st.st_mode)) {
    code = enter_folder(src_parent, name.c_str(), dst_parent, to_name.c_str(), st, to, stack);
  } else {
    code = copy_leaf(src_parent, name.c_str(), dst_parent, to_name.c_str(), st, to, buf);
  }
  *created = code == 0;
  while (code == 0 && !stack.empty()) {
    CopyLevel& top = stack.back();
    if (top.next == top.names.size()) {
      keep_metadata(top.dst, -1, nullptr, top.st, top.src);
      ::close(top.src);
      ::close(top.dst);
      stack.pop_back();
      continue;
    }
    const std::string child = top.names[top.next++];
    const std::string child_path = top.dst_path + "/" + child;
    struct stat cst{};
    if (::fstatat(top.src, child.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) {
      code = errno;
      failed_at = child_path;
      break;
    }
    const char* c = child.c_str();
    code = S_ISDIR(cst.st_mode) ? enter_folder(top.src, c, top.dst, c, cst, child_path, stack)
                                : copy_leaf(top.src, c, top.dst, c, cst, child_path, buf);
    if (code != 0) failed_at = child_path;
  }
  for (CopyLevel& level : stack) {
    ::close(level.src);
    ::close(level.dst);
  }
  ::close(src_parent);
  ::close(dst_parent);
  if (code != 0) return errno_error(code, failed_at);
  return std::nullopt;
}

// A trash folder that someone else could have prepared is not used: it must
// be a real folder (not a link), owned by the user, with mode 700.
bool is_private_trash(const std::string& dir, unsigned uid) {
  struct stat st{};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 07777) == 0700;
}

bool name_is_free(const std::string& files, const std::string& info, const std::string& entry) {
  return !lexists(files + "/" + entry) && !lexists(info + "/" + entry + ".trashinfo");
}

// The last number given to each name in each trash in this process, so
// that the next deletion of a name starts where the last one ended.
std::mutex g_numbers_mutex;
auto* const g_last_numbers = new std::unordered_map<std::string, unsigned>;
std::unordered_map<std::string, unsigned>& last_numbers() { return *g_last_numbers; }

// A free number for `name`: 0 when the name itself is free; else, from the
// last number known to be taken, steps of doubling size until a free one,
// then halving back to the first free number after the taken ones. Names
// taken as report.1.txt, report.2.txt, ... in one run cost a few look-ups,
// however many there are.
unsigned free_number(const std::string& files, const std::string& info, const std::string& name, unsigned taken) {
  if (taken == 0 && name_is_free(files, info, trash_entry_candidate(name, 0))) return 0;
  unsigned lo = taken;  // taken (0: the name itself)
  unsigned step = 1;
  unsigned hi = lo + step;
  while (!name_is_free(files, info, trash_entry_candidate(name, hi))) {
    lo = hi;
    if (step < (1u << 20)) step *= 2;
    hi = lo + step;
  }
  while (hi - lo > 1) {
    const unsigned mid = lo + (hi - lo) / 2;
    if (name_is_free(files, info, trash_entry_candidate(name, mid))) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return hi;
}

// The trash folders whose `files` and `info` this process has made or seen.
std::mutex g_known_mutex;
auto* const g_known_trash_dirs = new std::unordered_map<std::string, bool>;
std::unordered_map<std::string, bool>& known_trash_dirs() { return *g_known_trash_dirs; }

bool trash_dirs_known(const std::string& trash_dir) {
  std::lock_guard<std::mutex> lock(g_known_mutex);
  auto it = known_trash_dirs().find(trash_dir);
  return it != known_trash_dirs().end() && it->second;
}

void note_trash_dirs(const std::string& trash_dir, bool present) {
  std::lock_guard<std::mutex> lock(g_known_mutex);
  if (known_trash_dirs().size() > 64) known_trash_dirs().clear();
  known_trash_dirs()[trash_dir] = present;
}

// The resolved form of a top folder, remembered: it is the same for every item.
std::mutex g_top_mutex;
auto* const g_top_cache = new std::unordered_map<std::string, std::string>;

std::string resolved_top(const std::string& top_dir) {
  auto* const cache = g_top_cache;
  std::lock_guard<std::mutex> lock(g_top_mutex);
  auto it = cache->find(top_dir);
  if (it != cache->end()) return it->second;
  std::string resolved = resolve_links(top_dir);
  struct stat st{};
  // A top folder that does not exist yet may still be made a link to elsewhere.
  if (::stat(resolved.c_str(), &st) == 0 && cache->size() < 64) cache->emplace(top_dir, resolved);
  return resolved;
}

// The path as the record gives it: relative to the top folder when the
// item lies below it, else absolute.
std::string recorded_path(const std::string& path, const std::string& top_dir) {
  const std::string top = resolved_top(top_dir);
  if (top == "/") return path.size() > 1 ? path.substr(1) : path;
  if (path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/') {
    return path.substr(top.size() + 1);
  }
  const std::string plain = normalize_absolute(top_dir);
  if (path.size() > plain.size() && path.compare(0, plain.size(), plain) == 0 && path[plain.size()] == '/') {
    return path.substr(plain.size() + 1);
  }
  return path;
}

// Renames without replacing an entry that appeared meanwhile; where the
// system cannot promise that, a plain rename.
int rename_no_replace(const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
#endif
  if (lexists(to)) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from, to);
}

// Why the item could not be removed after a copy: its folder is on a
// read-only mount or not writable for the process. The copy is then not
// made at all; the native removal reports the same.
int removal_blocked(const std::string& folder) {
  struct statvfs vfs{};
  if (::statvfs(folder.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0) return EROFS;
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0 && errno == EACCES) return EACCES;
  return 0;
}

// Moves `path` to `files`/`entry` by a copy and the native removal of the
// source. Only what this move made is ever removed in the trash: an entry
// of that name that is there already fails the move with EEXIST and stays.
// `keep_record`: the copy is complete and the source is gone, wholly or
// in part, so the record must stay with it.
Outcome move_across_devices(const std::string& path, const std::string& files, const std::string& entry,
                            bool* keep_record) {
  *keep_record = false;
  const size_t slash = path.rfind('/');
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  if (const int blocked = removal_blocked(folder)) return errno_error(blocked, path);
  // A folder is never copied into itself (a link is the link, not its target).
  const std::string resolved_folder = resolve_links(folder);
  const std::string from = (resolved_folder == "/" ? "" : resolved_folder) + "/" + name;
  const std::string into = resolve_links(files);
  if (into == from || is_under_root(into, from)) return errno_error(EINVAL, path);
  const std::string copy = files + "/" + entry;
  bool created = false;
  if (Outcome failed = copy_entry(folder, name, files, entry, &created)) {
    if (created) native_remove_tree(copy.c_str());
    return failed;
  }
  struct stat st{};
  const bool folder_item = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (!folder_item) {
    NativeScope scope;
    if (native_ops().unlink(path.c_str()) != 0) {
      // The item is whole where it was: the copy goes again.
      const int code = errno;
      native_remove_tree(copy.c_str());
      return errno_error(code, path);
    }
    *keep_record = true;
    return std::nullopt;
  }
  // A tree whose removal fails part-way keeps the complete copy and its record.
  *keep_record = true;
  if (native_remove_tree(path.c_str()) != 0) return errno_error(errno, path);
  return std::nullopt;
}

}  // namespace

FreedesktopTrash load_freedesktop_trash(const GetEnv& env) {
  FreedesktopTrash t;
  t.uid = ::getuid();
  if (auto home = env_text(env, "HOME")) {
    t.home = *home;
  } else if (const passwd* pw = ::getpwuid(t.uid); pw != nullptr && pw->pw_dir != nullptr) {
    t.home = pw->pw_dir;
  }
  // A relative XDG_DATA_HOME is invalid and ignored, as the XDG Base
  // Directory rules say.
  const auto xdg = env_text(env, "XDG_DATA_HOME");
  t.data_home = xdg && xdg->front() == '/' ? *xdg : t.home + "/.local/share";
  t.home_trash = t.data_home + "/Trash";
  return t;
}

std::string trashinfo_encode(std::string_view path) {
  std::string out;
  for (char c : path) {
    const auto b = static_cast<unsigned char>(c);
    const bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
                      b == '.' || b == '_' || b == '~' || b == '/';
    if (keep) {
      out += c;
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", b);
      out += buf;
    }
  }
  return out;
}

// The C library's time zone lock is not handed over to a forked child: a
// child forked while a thread of the layer converts a time would wait on
// it for ever. The layer converts under a lock of its own, which a fork
// takes first.
std::mutex g_time_mutex;

std::string trashinfo_text(const std::string& encoded_path, std::time_t when) {
  std::tm local{};
  char date[32];
  {
    std::lock_guard<std::mutex> lock(g_time_mutex);
    ::localtime_r(&when, &local);
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  }
  return "[Trash Info]\nPath=" + encoded_path + "\nDeletionDate=" + date + "\n";
}

std::string trash_entry_candidate(std::string_view name, unsigned n) {
  if (n == 0 && name.size() <= MAX_ENTRY_NAME) return std::string(name);
  size_t dot = name.rfind('.');
  // A leading dot, or one preceded only by dots, starts no extension.
  if (dot != std::string_view::npos && name.substr(0, dot).find_first_not_of('.') == std::string_view::npos) {
    dot = std::string_view::npos;
  }
  std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  const std::string number = n == 0 ? "" : "." + std::to_string(n);
  if (stem.size() + number.size() + ext.size() > MAX_ENTRY_NAME) {
    // An extension too long to keep beside a stem of a few bytes goes with the stem.
    if (ext.size() + number.size() + 16 > MAX_ENTRY_NAME) {
      stem = name;
      ext = {};
    }
    size_t keep = MAX_ENTRY_NAME - number.size() - ext.size();
    if (keep < stem.size()) {
      while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
      stem = stem.substr(0, keep);
    }
  }
  return std::string(stem) + number + std::string(ext);
}

Outcome find_ext_volume_trash(const std::string& mount_point, unsigned uid, std::string* trash_dir) {
  const std::string base = mount_point == "/" ? "" : mount_point;
  const std::string shared = base + "/.Trash";
  struct stat st{};
  if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) {
    *trash_dir = shared + "/" + std::to_string(uid);
    if (!make_dirs(*trash_dir) && is_private_trash(*trash_dir, uid)) return std::nullopt;
  }
  *trash_dir = base + "/.Trash-" + std::to_string(uid);
  if (auto e = make_dirs(*trash_dir)) return e;
  if (!is_private_trash(*trash_dir, uid)) {
    return Error::permission("volume trash not owned by the user with mode 700, or a link: '" + *trash_dir + "'");
  }
  return std::nullopt;
}

Outcome trash_move(const std::string& path, const std::string& trash_dir, const std::string& top_dir) {
  const std::string files = trash_dir + "/files";
  const std::string info = trash_dir + "/info";
  // `files` and `info` are made once per trash and process; should they
  // vanish meanwhile, the failed record creation makes them again.
  if (!trash_dirs_known(trash_dir)) {
    if (auto e = make_dirs(files)) return e;
    if (auto e = make_dirs(info)) return e;
    note_trash_dirs(trash_dir, true);
  }

  // Bytes that are not UTF-8 are recorded percent-escaped like any other.
  const std::string recorded = recorded_path(path, top_dir);
  const std::string text = trashinfo_text(trashinfo_encode(recorded), std::time(nullptr));

  const std::string name = last_component(path);
  const std::string key = trash_dir + '\0' + name;
  unsigned taken = 0;
  {
    std::lock_guard<std::mutex> lock(g_numbers_mutex);
    auto it = last_numbers().find(key);
    if (it != last_numbers().end()) taken = it->second;
  }
  // The first try is the next number straight away (the name itself for a
  // name not seen before): the exclusive creation of the record and the
  // rename that replaces nothing tell whether it is free. When it is not,
  // or another process takes the chosen name meanwhile, the next free name
  // is searched for.
  bool searched = false;
  bool remade = false;
  const auto remake_dirs = [&]() -> Outcome {
    remade = true;
    searched = false;
    note_trash_dirs(trash_dir, false);
    if (auto e = make_dirs(files)) return e;
    if (auto e = make_dirs(info)) return e;
    note_trash_dirs(trash_dir, true);
    return std::nullopt;
  };
  for (int attempt = 0;; ++attempt) {
    // After the trash was emptied the name itself is free again.
    const unsigned first =
        taken == 0 || name_is_free(files, info, trash_entry_candidate(name, 0)) ? 0 : taken + 1;
    const unsigned number = searched ? free_number(files, info, name, taken) : first;
    searched = true;
    const std::string entry = trash_entry_candidate(name, number);
    const std::string info_file = info + "/" + entry + ".trashinfo";
    const int fd = ::open(info_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, TRASHINFO_MODE);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 1000) {
        taken = number;
        continue;
      }
      if (errno == ENOENT && !remade) {
        // The trash was emptied with its folders since this process made them.
        if (auto e = remake_dirs()) return e;
        continue;
      }
      return errno_error(errno, info_file);
    }
    size_t written = 0;
    int write_errno = 0;
    while (written < text.size()) {
      const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_errno = n < 0 ? errno : EIO;
        break;
      }
      written += static_cast<size_t>(n);
    }
    if (::close(fd) != 0 && write_errno == 0) write_errno = errno;
    const auto drop_info = [&] {
      NativeScope scope;
      native_ops().unlink(info_file.c_str());
    };
    if (write_errno != 0) {
      drop_info();
      return errno_error(write_errno, info_file);
    }

    const std::string target = files + "/" + entry;
    if (rename_no_replace(path.c_str(), target.c_str()) == 0) {
      std::lock_guard<std::mutex> lock(g_numbers_mutex);
      if (last_numbers().size() > 4096) last_numbers().clear();
      last_numbers()[key] = number;
      return std::nullopt;
    }
    const int rename_errno = errno;
    if (rename_errno == ENOENT && !remade && !lexists(files)) {
      drop_info();
      if (auto e = remake_dirs()) return e;
      continue;
    }
    if (rename_errno == EEXIST && attempt < 1000) {
      // An entry without its record, made by someone else: leave it, take the next name.
      drop_info();
      taken = number;
      continue;
    }
    if (rename_errno != EXDEV) {
      drop_info();
      return errno_error(rename_errno, path);
    }
    bool keep_record = false;
    Outcome moved = move_across_devices(path, files, entry, &keep_record);
    if (moved && !keep_record) drop_info();
    if (moved && !keep_record && moved->code == EEXIST && attempt < 1000) {
      // An entry of that name without its record: it stays, the next name is taken.
      taken = number;
      continue;
    }
    if (!moved) {
      std::lock_guard<std::mutex> lock(g_numbers_mutex);
      last_numbers()[key] = number;
    }
    return moved;
  }
}

Outcome freedesktop_platform_trash(const FreedesktopTrash& trash, const std::string& absolute,
                                   const unsigned long long* device) {
  struct stat item{};
  if (device != nullptr) {
    item.st_dev = static_cast<dev_t>(*device);
  } else if (::lstat(absolute.c_str(), &item) != 0) {
    return errno_error(errno, absolute);
  }
  // The device of the home trash is that of the data home (or of its
  // nearest folder that exists yet), learnt once.
  static std::atomic<dev_t> home_dev{0};
  static std::atomic<bool> home_known{false};
  if (!home_known.load()) {
    std::string at = trash.data_home;
    struct stat home{};
    while (::stat(at.c_str(), &home) != 0) {
      const size_t slash = at.rfind('/');
      if (errno != ENOENT || slash == std::string::npos || at == "/") return errno_error(errno, trash.data_home);
      at = slash == 0 ? "/" : at.substr(0, slash);
    }
    home_dev = home.st_dev;
    home_known = true;
  }
  if (item.st_dev == home_dev.load()) return trash_move(absolute, trash.home_trash, trash.data_home);

  // The item's own volume: its folder's links resolved, never its own (a
  // link belongs to the volume it lies on, not to its target's).
  const size_t slash = absolute.rfind('/');
  const std::string folder = slash == 0 ? "/" : resolve_links(absolute.substr(0, slash));
  std::string mount = (folder == "/" ? "" : folder) + absolute.substr(slash);
  while (!is_mount_point(mount)) {
    const size_t up = mount.rfind('/');
    mount = up == 0 ? "/" : mount.substr(0, up);
  }
  std::string volume_trash;
  if (auto e = find_ext_volume_trash(mount, trash.uid, &volume_trash)) {
    // A volume trash that someone else could read or fill is never used:
    // the item is copied into the home trash instead.
    if (e->kind == Error::Kind::PERMISSION) return trash_move(absolute, trash.home_trash, trash.data_home);
    return e;
  }
  Outcome moved = trash_move(absolute, volume_trash, mount);
  if (moved && moved->code == EXDEV) return trash_move(absolute, trash.home_trash, trash.data_home);
  return moved;
}

namespace {

// The trash folder that the comparable path is, or lies in: the home trash
// or a volume's trash of this user; empty when none.
std::string trash_folder_of(const FreedesktopTrash& trash, const std::string& comparable) {
  const std::string home_trash = resolved_top(trash.home_trash);
  if (comparable == home_trash || is_under_root(comparable, home_trash)) return home_trash;
  // A volume's trash of this user: <mount>/.Trash-uid or <mount>/.Trash/uid.
  const std::string uid = std::to_string(trash.uid);
  for (const std::string& marker : {"/.Trash-" + uid, "/.Trash/" + uid}) {
    for (size_t at = comparable.find(marker); at != std::string::npos; at = comparable.find(marker, at + 1)) {
      const size_t end = at + marker.size();
      if (end != comparable.size() && comparable[end] != '/') continue;
      if (is_mount_point(at == 0 ? "/" : comparable.substr(0, at))) return comparable.substr(0, end);
    }
  }
  return "";
}

}  // namespace

bool freedesktop_trash_contains(const FreedesktopTrash& trash, const std::string& comparable) {
  return !trash_folder_of(trash, comparable).empty();
}

TrashPlace freedesktop_trash_place(const FreedesktopTrash& trash, const std::string& comparable) {
  const std::string folder = trash_folder_of(trash, comparable);
  if (folder.empty()) return TrashPlace::OUTSIDE;
  if (comparable.size() <= folder.size() + 1) return TrashPlace::CONTAINER;
  const std::string rel = comparable.substr(folder.size() + 1);
  const size_t first_slash = rel.find('/');
  if (first_slash == std::string::npos) return TrashPlace::CONTAINER;  // files, info, ...
  const std::string top = rel.substr(0, first_slash);
  const std::string rest = rel.substr(first_slash + 1);
  const std::string entry = rest.substr(0, rest.find('/'));
  // An entry, or anything in it, whose record is there.
  if (top == "files") {
    return lexists(folder + "/info/" + entry + ".trashinfo") ? TrashPlace::KEPT : TrashPlace::ENTRY;
  }
  // A record whose entry is there.
  static constexpr std::string_view SUFFIX = ".trashinfo";
  if (top == "info" && entry.size() == rest.size() && entry.size() > SUFFIX.size() &&
      entry.compare(entry.size() - SUFFIX.size(), SUFFIX.size(), SUFFIX) == 0 &&
      lexists(folder + "/files/" + entry.substr(0, entry.size() - SUFFIX.size()))) {
    return TrashPlace::KEPT;
  }
  return TrashPlace::ENTRY;
}

void freedesktop_fork_prepare() {
  g_numbers_mutex.lock();
  g_known_mutex.lock();
  g_top_mutex.lock();
  g_copies_mutex.lock();
  g_time_mutex.lock();
}

void freedesktop_fork_after() {
  g_time_mutex.unlock();
  g_copies_mutex.unlock();
  g_top_mutex.unlock();
  g_known_mutex.unlock();
  g_numbers_mutex.unlock();
}

}  // namespace klimora::safedelete
