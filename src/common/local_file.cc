/*
 * Reads a whole file into memory and sorts the outcome three ways: nothing at the path gives
 * nullopt, a path that exists but cannot be read raises UnreadableFile with a reason, and
 * read_local_file_or turns both into one runtime_error carrying the refusal text and the path.
 */
#include "common/local_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/files.h"

namespace klimora::common {

std::optional<std::string> read_local_file(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  // A status error counts as absence, so a path the system cannot examine reads as missing rather
  // than unreadable.
  if (ec || !fs::exists(st)) return std::nullopt;
  if (!fs::is_regular_file(st)) throw UnreadableFile(Message("common.not_regular_file"));
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UnreadableFile(Message::verbatim(std::strerror(errno)));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) throw UnreadableFile(Message("common.read_error"));
  return s.str();
}

std::string read_local_file_or(const std::filesystem::path& path, const std::string& refusal) {
  std::optional<std::string> bytes;
  try {
    bytes = read_local_file(path);
  } catch (const UnreadableFile&) {
  }
  if (!bytes) throw std::runtime_error(refusal + utf8_of(path));
  return std::move(*bytes);
}

}  // namespace klimora::common
