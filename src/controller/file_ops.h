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

#include "controller/sftp_client.h"
#include "json/value.h"

namespace klimora::controller {

inline constexpr const char* TEMP_SUFFIX = ".wbtmp";
inline constexpr uint32_t MODE_MASK = 07777;

// The whole file decoded as UTF-8 with undecodable sequences dropped, parsed.
json::Value read_json(SftpClient& sftp, std::string_view path);
// The whole file decoded as UTF-8 with each undecodable sequence as U+FFFD.
std::string read_text(SftpClient& sftp, std::string_view path);
// Creates or truncates the file and writes the text (UTF-8); an existing
// file keeps its owner and permission bits.
void write_text(SftpClient& sftp, std::string_view path, std::string_view text);

// Replaces an existing file in place, keeping its permission bits and, where
// the account may, its owner and group. With a dry-run directory the bytes go
// to a local file named after the path's last component there instead.
// Returns the path written.
std::string upload(SftpClient& sftp, std::string_view path, std::string_view bytes,
                   const std::optional<std::filesystem::path>& dry_dir = std::nullopt);

// The last component of a processor path ("/a/b.cfg" -> "b.cfg").
std::string remote_basename(std::string_view path);

// Writes bytes to a local file whole; raises std::runtime_error on failure.
void write_local_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace klimora::controller
