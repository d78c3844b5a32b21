// Reading a whole local file: the templates, a backup's documents, a plan
// file. One place decides what "missing" and "unreadable" mean, so every
// program says the same about the same file. Reads only.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace klimora::common {

// A file that is there but cannot be read; what() is the reason for the
// operator ("不是普通文件", the system's text, "读取出错").
class UnreadableFile : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file's bytes; nullopt when nothing is at `path`. Raises UnreadableFile
// for a folder, a file without read permission or a read error.
std::optional<std::string> read_local_file(const std::filesystem::path& path);
// The file's bytes, or std::runtime_error(`refusal` + the path) when it is
// missing or cannot be read.
std::string read_local_file_or(const std::filesystem::path& path, const std::string& refusal);

}  // namespace klimora::common
