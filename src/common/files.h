// Files on the operator's computer, as each system writes them: names in
// UTF-8, durable and private writes, text line ends and locks between
// programs. files_posix.cc and files_win.cc implement it; the build picks
// one. Nothing here knows about processors, plans or pages.
//
// Text is UTF-8 everywhere in the program. A std::filesystem::path must
// never be made from a std::string or turned into one directly: on Windows
// that goes through the ANSI code page and breaks names such as 运行日志.txt.
// path_from_utf8 and utf8_of are the only crossings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace klimora::common {

// ---- names

inline std::filesystem::path path_from_utf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
inline std::string utf8_of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// ---- writes

// Writes `bytes` to `path` (created or truncated) and flushes them to disk
// before closing; raises std::runtime_error saying what failed.
void write_file_durably(const std::filesystem::path& path, std::string_view bytes);
// Flushes a directory's entries (a rename into it) to disk; best effort.
void sync_directory(const std::filesystem::path& path);

// Files only their owner may read: write_private_file creates (or truncates)
// a file readable and writable by its owner alone and writes it like
// write_file_durably; make_private_dir creates the folder and its missing
// parents, each new one for the owner alone, and narrows an existing one.
// On Windows the user's own profile folder already keeps them private.
void write_private_file(const std::filesystem::path& path, std::string_view bytes);
void make_private_dir(const std::filesystem::path& path);
// Appends to a file, created for its owner alone; false when it cannot.
bool append_private_file(const std::filesystem::path& path, std::string_view bytes);

// ---- text files

// `text` with each line end as the system's text files have it: "\r\n" on
// Windows (for the operator's editor), unchanged elsewhere.
std::string with_text_line_ends(std::string_view text);

// ---- locks between programs

// A lock file held by this process; released by release_file_lock, or by
// the system when the process ends, however it ends.
using FileLockHandle = std::intptr_t;
// Opens (or creates) `path` and takes its exclusive lock without waiting:
// the handle, or nothing while another holder has it (another process, or
// another handle of this one). The file's bytes stay readable to others.
// Raises std::runtime_error when the file cannot be opened.
std::optional<FileLockHandle> try_lock_file(const std::filesystem::path& path);
// Replaces the locked file's content; best effort.
void rewrite_locked_file(FileLockHandle lock, std::string_view bytes);
void release_file_lock(FileLockHandle lock);

}  // namespace klimora::common
