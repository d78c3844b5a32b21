#include "safedelete/freedesktop_trash.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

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

// Copies a file or tree, symbolic links kept as links, then removes the
// source with the native tree removal. A failed copy leaves nothing behind
// in the trash; a failed removal keeps the complete copy.
Outcome move_across_devices(const std::string& from, const std::string& to, bool* copied) {
  namespace fs = std::filesystem;
  std::error_code ec;
  struct stat st{};
  if (::lstat(from.c_str(), &st) != 0) return errno_error(errno, from);
  if (S_ISDIR(st.st_mode)) {
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  } else if (S_ISLNK(st.st_mode)) {
    fs::copy_symlink(from, to, ec);
  } else {
    fs::copy_file(from, to, ec);
  }
  if (ec) {
    const int code = ec.value();
    native_remove_tree(to.c_str());
    return errno_error(code, from);
  }
  *copied = true;
  if (native_remove_tree(from.c_str()) != 0) return errno_error(errno, from);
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
  t.data_home = env_text(env, "XDG_DATA_HOME").value_or(t.home + "/.local/share");
  t.home_trash = t.data_home + "/Trash";
  return t;
}

std::string trashinfo_encode(std::string_view path) {
  std::string out;
  for (char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b <= 0x7E) {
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
  if (n == 0) return std::string(name);
  size_t dot = name.rfind('.');
  // A leading dot, or one preceded only by dots, starts no extension.
  if (dot != std::string_view::npos && name.substr(0, dot).find_first_not_of('.') == std::string_view::npos) {
    dot = std::string_view::npos;
  }
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  return std::string(stem) + "." + std::to_string(n) + std::string(ext);
}

Outcome find_ext_volume_trash(const std::string& mount_point, unsigned uid, std::string* trash_dir) {
  const std::string base = mount_point == "/" ? "" : mount_point;
  const std::string shared = base + "/.Trash";
  struct stat st{};
  if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) {
    *trash_dir = shared + "/" + std::to_string(uid);
  } else {
    *trash_dir = base + "/.Trash-" + std::to_string(uid);
  }
  return make_dirs(*trash_dir);
}

Outcome trash_move(const std::string& path, const std::string& trash_dir, const std::string& top_dir) {
  const std::string files = trash_dir + "/files";
  const std::string info = trash_dir + "/info";
  if (auto e = make_dirs(files)) return e;
  if (auto e = make_dirs(info)) return e;

  const std::string name = last_component(path);
  std::string entry;
  for (unsigned n = 0;; ++n) {
    entry = trash_entry_candidate(name, n);
    if (!lexists(files + "/" + entry) && !lexists(info + "/" + entry + ".trashinfo")) break;
  }

  const std::string resolved_path = resolve_links(path);
  const std::string resolved_top = resolve_links(top_dir);
  std::string recorded = path;
  if (resolved_path.starts_with(resolved_top)) {
    const std::string top = normalize_absolute(top_dir);
    const std::string p = normalize_absolute(path);
    recorded = p.starts_with(top + "/") ? p.substr(top.size() + 1) : (top == "/" ? p.substr(1) : p);
  }
  if (!is_valid_utf8(recorded)) {
    return Error::system(EILSEQ, "path cannot be recorded in the trash (not UTF-8): '" + path + "'");
  }

  const std::string info_file = info + "/" + entry + ".trashinfo";
  const int fd = ::open(info_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, TRASHINFO_MODE);
  if (fd < 0) return errno_error(errno, info_file);
  const std::string text = trashinfo_text(trashinfo_encode(recorded), std::time(nullptr));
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
  if (::rename(path.c_str(), target.c_str()) == 0) return std::nullopt;
  const int rename_errno = errno;
  if (rename_errno != EXDEV) {
    drop_info();
    return errno_error(rename_errno, path);
  }
  bool copied = false;
  Outcome moved = move_across_devices(path, target, &copied);
  if (moved && !copied) drop_info();
  return moved;
}

Outcome freedesktop_platform_trash(const FreedesktopTrash& trash, const std::string& absolute) {
  struct stat item{}, home{};
  if (::lstat(absolute.c_str(), &item) != 0) return errno_error(errno, absolute);
  if (::stat(trash.home.c_str(), &home) != 0) return errno_error(errno, trash.home);
  if (item.st_dev == home.st_dev) return trash_move(absolute, trash.home_trash, trash.data_home);

  std::string mount = resolve_links(absolute);
  while (!is_mount_point(mount)) {
    const size_t slash = mount.rfind('/');
    mount = slash == 0 ? "/" : mount.substr(0, slash);
  }
  std::string volume_trash;
  if (auto e = find_ext_volume_trash(mount, trash.uid, &volume_trash)) return e;
  Outcome moved = trash_move(absolute, volume_trash, mount);
  if (moved && moved->code == EXDEV) return trash_move(absolute, trash.home_trash, trash.data_home);
  return moved;
}

}  // namespace klimora::safedelete
