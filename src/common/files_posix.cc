// Files on Linux and other POSIX systems.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/files.h"
#include "common/posix_io.h"

namespace klimora::common {

namespace fs = std::filesystem;

namespace {

// Reads errno when called, so it must run before any call that can change errno, such as close.
std::string errno_text(const std::string& what, const fs::path& p) {
  return what + " " + utf8_of(p) + ": " + std::strerror(errno);
}

// Writes every byte, flushes them and closes the descriptor; raises
// std::runtime_error saying what failed.
void write_flush_close(int fd, std::string_view bytes, const fs::path& p) {
  // fsync runs only after every byte was written; the message names whichever step failed first.
  const char* failed = !posix::write_all(fd, bytes) ? "cannot write" : ::fsync(fd) != 0 ? "cannot flush" : nullptr;
  if (failed) {
    std::string e = errno_text(failed, p);
    ::close(fd);
    throw std::runtime_error(e);
  }
  if (::close(fd) != 0) throw std::runtime_error(errno_text("cannot close", p));
}

}  // namespace

void write_file_durably(const fs::path& p, std::string_view bytes) {
  // Mode 0644 applies only to a new file and is narrowed by the umask; an existing file keeps its
  // mode.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error(errno_text("cannot create", p));
  write_flush_close(fd, bytes, p);
}

void write_private_file(const fs::path& p, std::string_view bytes) {
  // O_NOFOLLOW refuses a symbolic link as the last name component, so the bytes cannot land on the
  // link's target.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error(errno_text("cannot create", p));
  // An existing file keeps its mode through O_CREAT: narrow it.
  if (::fchmod(fd, 0600) != 0) {
    std::string e = errno_text("cannot protect", p);
    ::close(fd);
    throw std::runtime_error(e);
  }
  write_flush_close(fd, bytes, p);
}

void make_private_dir(const fs::path& p) {
  if (p.empty()) return;
  std::error_code ec;
  if (!fs::exists(p, ec)) {
    // The recursion creates the outermost missing parent first; EEXIST is tolerated when the
    // folder appears between the check and mkdir.
    if (p.has_parent_path() && p.parent_path() != p) make_private_dir(p.parent_path());
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error(errno_text("cannot create", p));
  }
  struct stat st {};
  // lstat does not follow a link, so a link to a folder is reported as not a folder.
  if (::lstat(p.c_str(), &st) != 0) throw std::runtime_error(errno_text("cannot look at", p));
  if (!S_ISDIR(st.st_mode)) throw std::runtime_error("not a folder: " + utf8_of(p));
  // Only a folder owned by this user with group or other bits set is narrowed, keeping the owner's
  // bits: 0755 becomes 0700.
  if ((st.st_mode & 0077) != 0 && st.st_uid == ::geteuid() && ::chmod(p.c_str(), st.st_mode & 0700) != 0)
    throw std::runtime_error(errno_text("cannot protect", p));
}

bool append_private_file(const fs::path& p, std::string_view bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  struct stat st {};
  // An existing file that others can reach is narrowed; a failure to narrow does not stop the
  // append.
  if (::fstat(fd, &st) == 0 && (st.st_mode & 0077) != 0) (void)::fchmod(fd, st.st_mode & 0700);
  const bool ok = posix::write_all(fd, bytes);
  ::close(fd);
  return ok;
}

void sync_directory(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened is skipped without an error.
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// POSIX text files keep "\n", so the text comes back unchanged.
std::string with_text_line_ends(std::string_view text) { return std::string(text); }

// ---- locks between programs

// flock: held per open file, so a second open in this process is refused
// too, and dropped by the kernel when the holder dies.
std::optional<FileLockHandle> try_lock_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + utf8_of(path) + ": " + std::strerror(errno));
  // Retries when a signal interrupts; with LOCK_NB a lock held elsewhere fails at once with
  // EWOULDBLOCK instead of waiting.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return std::nullopt;
    throw std::runtime_error("cannot lock " + utf8_of(path) + ": " + std::strerror(e));
  }
  return static_cast<FileLockHandle>(fd);
}

void rewrite_locked_file(FileLockHandle lock, std::string_view bytes) {
  const int fd = static_cast<int>(lock);
  // Truncating first leaves no tail of longer old content; pwrite at explicit offsets ignores the
  // descriptor's position. A failed write stops silently, leaving part of the bytes.
  if (::ftruncate(fd, 0) != 0) return;
  off_t at = 0;
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
    at += n;
  }
}

// Closing the descriptor drops its flock.
void release_file_lock(FileLockHandle lock) { ::close(static_cast<int>(lock)); }

}  // namespace klimora::common
