#include "safedelete/freedesktop_trash.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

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

bool is_mount_point(const std::string& path) {
  if (path == "/") return true;
  struct stat self{}, parent{};
  if (::lstat(path.c_str(), &self) != 0) return false;
  if (S_ISLNK(self.st_mode)) return false;
  const size_t slash = path.rfind('/');
  const std::string up = slash == 0 ? "/" : path.substr(0, slash);
  if (::lstat(up.c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

// Copies one entry (a folder with everything in it), keeping symbolic
// links as links and each entry's mode and times.
Outcome copy_entry(const std::string& from, const std::string& to) {
  struct stat st{};
  if (::lstat(from.c_str(), &st) != 0) return errno_error(errno, from);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  const mode_t mode = st.st_mode & 07777;
  if (S_ISDIR(st.st_mode)) {
    if (::mkdir(to.c_str(), 0700) != 0) return errno_error(errno, to);
    DIR* d = ::opendir(from.c_str());
    if (d == nullptr) return errno_error(errno, from);
    Outcome failed;
    while (const dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      failed = copy_entry(from + "/" + e->d_name, to + "/" + e->d_name);
      if (failed) break;
    }
    ::closedir(d);
    if (failed) return failed;
    ::chmod(to.c_str(), mode);
  } else if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
    const ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
    if (n < 0) return errno_error(errno, from);
    target.resize(static_cast<size_t>(n));
    if (::symlink(target.c_str(), to.c_str()) != 0) return errno_error(errno, to);
  } else if (S_ISREG(st.st_mode)) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno_error(errno, from);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
      const int code = errno;
      ::close(in);
      return errno_error(code, to);
    }
    char buf[65536];
    int code = 0;
    for (;;) {
      const ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) code = errno;
      if (n <= 0) break;
      for (ssize_t done = 0; done < n && code == 0;) {
        const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) code = w < 0 ? errno : EIO;
        else done += w;
      }
      if (code != 0) break;
    }
    if (code == 0) ::fchmod(out, mode);
    if (code == 0 && ::futimens(out, times) != 0) code = errno;
    if (::close(out) != 0 && code == 0) code = errno;
    ::close(in);
    if (code != 0) return errno_error(code, to);
    return std::nullopt;
  } else {
    if (::mknod(to.c_str(), st.st_mode, st.st_rdev) != 0) return errno_error(errno, to);
  }
  if (::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return errno_error(errno, to);
  return std::nullopt;
}

// Copies a file or tree into the trash, then removes the source with the
// native tree removal. A failed copy leaves nothing behind in the trash; a
// failed removal keeps the complete copy.
Outcome move_across_devices(const std::string& from, const std::string& to, bool* copied) {
  if (Outcome failed = copy_entry(from, to)) {
    native_remove_tree(to.c_str());
    return failed;
  }
  *copied = true;
  if (native_remove_tree(from.c_str()) != 0) return errno_error(errno, from);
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
std::unordered_map<std::string, unsigned>& last_numbers() {
  static auto* numbers = new std::unordered_map<std::string, unsigned>;
  return *numbers;
}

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
std::unordered_map<std::string, bool>& known_trash_dirs() {
  static auto* known = new std::unordered_map<std::string, bool>;
  return *known;
}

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
std::string resolved_top(const std::string& top_dir) {
  static std::mutex mutex;
  static auto* cache = new std::unordered_map<std::string, std::string>;
  std::lock_guard<std::mutex> lock(mutex);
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

std::string trashinfo_text(const std::string& encoded_path, std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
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

  const std::string recorded = recorded_path(path, top_dir);
  if (!is_valid_utf8(recorded)) {
    return Error::system(EILSEQ, "path cannot be recorded in the trash (not UTF-8): '" + path + "'");
  }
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
    const unsigned first = taken == 0 ? 0 : taken + 1;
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
    bool copied = false;
    Outcome moved = move_across_devices(path, target, &copied);
    if (moved && !copied) drop_info();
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
  // The home folder's device, learnt once.
  static std::atomic<dev_t> home_dev{0};
  static std::atomic<bool> home_known{false};
  if (!home_known.load()) {
    struct stat home{};
    if (::stat(trash.home.c_str(), &home) != 0) return errno_error(errno, trash.home);
    home_dev = home.st_dev;
    home_known = true;
  }
  if (item.st_dev == home_dev.load()) return trash_move(absolute, trash.home_trash, trash.data_home);

  std::string mount = resolve_links(absolute);
  while (!is_mount_point(mount)) {
    const size_t slash = mount.rfind('/');
    mount = slash == 0 ? "/" : mount.substr(0, slash);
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

bool freedesktop_trash_contains(const FreedesktopTrash& trash, const std::string& comparable) {
  const std::string home_trash = resolved_top(trash.home_trash);
  if (comparable == home_trash || is_under_root(comparable, home_trash)) return true;
  // A volume's trash of this user: <mount>/.Trash-uid or <mount>/.Trash/uid.
  const std::string uid = std::to_string(trash.uid);
  for (const std::string& marker : {"/.Trash-" + uid, "/.Trash/" + uid}) {
    for (size_t at = comparable.find(marker); at != std::string::npos; at = comparable.find(marker, at + 1)) {
      const size_t end = at + marker.size();
      if (end != comparable.size() && comparable[end] != '/') continue;
      if (is_mount_point(at == 0 ? "/" : comparable.substr(0, at))) return true;
    }
  }
  return false;
}

}  // namespace klimora::safedelete
