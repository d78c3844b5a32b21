// Files on Windows.
#include <windows.h>

#include <stdexcept>

#include "common/files.h"
#include "common/windows_text.h"

namespace klimora::common {

namespace fs = std::filesystem;

namespace {

std::string failure(const std::string& what, const fs::path& p) {
  return what + " " + utf8_of(p) + ": " + windows::error_text(GetLastError());
}

// Writes every byte to the handle; false when the system refuses.
bool write_all(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(bytes.size() > (1u << 30) ? (1u << 30) : bytes.size());
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace

void write_file_durably(const fs::path& p, std::string_view bytes) {
  HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error(failure("cannot create", p));
  const char* failed = !write_all(h, bytes) ? "cannot write" : !FlushFileBuffers(h) ? "cannot flush" : nullptr;
  if (failed) {
    std::string e = failure(failed, p);
    CloseHandle(h);
    throw std::runtime_error(e);
  }
  if (!CloseHandle(h)) throw std::runtime_error(failure("cannot close", p));
}

// NTFS journals its directory entries; there is no directory flush to ask for.
void sync_directory(const fs::path&) {}

// The program directory sits in the user's own profile, whose access list
// already keeps other users out: the files take it over.
void write_private_file(const fs::path& p, std::string_view bytes) { write_file_durably(p, bytes); }

void make_private_dir(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) throw std::runtime_error("cannot create " + utf8_of(p) + ": " + ec.message());
}

bool append_private_file(const fs::path& p, std::string_view bytes) {
  HANDLE h = CreateFileW(p.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = write_all(h, bytes);
  CloseHandle(h);
  return ok;
}

std::string with_text_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
    out.push_back(text[i]);
  }
  return out;
}

// ---- locks between programs

namespace {
// The lock covers one byte far past the content, so the holder's note in
// the file stays readable to the others.
OVERLAPPED lock_range() {
  OVERLAPPED at{};
  at.Offset = 0x7FFFFF00;
  at.OffsetHigh = 0;
  return at;
}
}  // namespace

std::optional<FileLockHandle> try_lock_file(const fs::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error(failure("cannot open", path));
  OVERLAPPED at = lock_range();
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD e = GetLastError();
    CloseHandle(h);
    if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return std::nullopt;
    throw std::runtime_error("cannot lock " + utf8_of(path) + ": " + windows::error_text(e));
  }
  return static_cast<FileLockHandle>(reinterpret_cast<std::intptr_t>(h));
}

void rewrite_locked_file(FileLockHandle lock, std::string_view bytes) {
  HANDLE h = reinterpret_cast<HANDLE>(lock);
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) return;
  (void)write_all(h, bytes);
}

// Closing the handle ends its lock; so does the end of the process.
void release_file_lock(FileLockHandle lock) { CloseHandle(reinterpret_cast<HANDLE>(lock)); }

}  // namespace klimora::common
