// Whole-file operations on the processor's file channel: reading documents
// and text, writing text, and replacing a file in place.
//
// `upload` never leaves its target half-written: until the final rename the
// target is untouched. Failures of the file channel reach the caller.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/message.h"
#include "controller/sftp_client.h"
#include "json/value.h"

namespace klimora::controller {

inline constexpr const char* TEMP_SUFFIX = ".wbtmp";
inline constexpr uint32_t MODE_MASK = 07777;
// Where the old file waits while a server without posix-rename replaces it.
inline constexpr const char* ASIDE_SUFFIX = ".wbold";
inline constexpr int MAX_ASIDE_NAMES = 100;

// The whole file decoded as UTF-8 with undecodable sequences dropped, parsed.
json::Value read_json(SftpClient& sftp, std::string_view path);
// The whole file decoded as UTF-8 with each undecodable sequence as U+FFFD.
std::string read_text(SftpClient& sftp, std::string_view path);
// Creates or truncates the file and writes the text (UTF-8); an existing
// file keeps its owner and permission bits.
void write_text(SftpClient& sftp, std::string_view path, std::string_view text);

// How far a replacement got, for whoever must clean up after a failure.
struct UploadSteps {
  bool renaming = false;   // a rename onto the target was sent: it may hold the new bytes
  std::string aside;       // where the old file was set aside (plain renames only)
  bool aside_left = false; // that copy could not be removed after the replacement
};

// Replaces an existing file in place, keeping its permission bits and, where
// the account may, its owner and group. Returns the path written.
std::string upload(SftpClient& sftp, std::string_view path, std::string_view bytes, UploadSteps* steps = nullptr);

// A replacement that stopped with its target missing: the old bytes wait
// under an aside name, the new ones under the temporary name.
class TargetMissing : public SftpError {
 public:
  using SftpError::SftpError;
};

// The i-th name a target may be set aside under (".wbold", ".wbold.1", ...).
std::string aside_name(std::string_view path, int i);
// The first aside name that does not exist; stale copies are never reused.
std::string free_aside_name(SftpClient& sftp, std::string_view path);
// Replaces `path` with `tmp` where posix-rename is refused: the target is set
// aside, the temporary file renamed in and the aside copy removed; on any
// refusal the old file moves back. When even that is refused both copies
// stay (the error names them) and neither is ever removed.
void replace_by_plain_renames(SftpClient& sftp, std::string_view path, const std::string& tmp,
                              UploadSteps* steps = nullptr);

// A configuration file whose bytes are not all UTF-8 is already damaged (the
// platform never writes such bytes): reading it would silently change names
// nobody touched. The problem text names the file and the byte offset;
// nothing when the bytes are sound.
std::optional<common::Message> damaged_file_message(std::string_view name, std::string_view bytes);
// The same, rendered in the current language.
std::optional<std::string> damaged_file_problem(std::string_view name, std::string_view bytes);

// Whether the path names anything on the processor (a link is not
// followed). Raises SftpError for any answer but "no such file".
bool remote_exists(SftpClient& sftp, std::string_view path);

// The last component of a processor path ("/a/b.cfg" -> "b.cfg").
std::string remote_basename(std::string_view path);

// Writes bytes to a local file whole; raises std::runtime_error on failure.
void write_local_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace klimora::controller
