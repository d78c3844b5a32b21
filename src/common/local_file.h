// Reading a whole local file: the templates, a backup's documents, a plan
// file. One place decides what "missing" and "unreadable" mean, so every
// program says the same about the same file. Reads only.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/message.h"

namespace klimora::common {

// A file that is there but cannot be read; message() is the reason for the
// operator ("不是普通文件", the system's text, "读取出错"), what() its
// Chinese rendering.
class UnreadableFile : public std::runtime_error {
 public:
  explicit UnreadableFile(Message reason)
      : std::runtime_error(reason.render(Lang::zh)), reason_(std::move(reason)) {}
  const Message& message() const noexcept { return reason_; }

 private:
  Message reason_;
};

// The file's bytes; nullopt when nothing is at `path`. Raises UnreadableFile
// for a folder, a file without read permission or a read error.
std::optional<std::string> read_local_file(const std::filesystem::path& path);
// The file's bytes, or std::runtime_error(`refusal` + the path) when it is
// missing or cannot be read.
std::string read_local_file_or(const std::filesystem::path& path, const std::string& refusal);

}  // namespace klimora::common
