// Shared by the POSIX halves of the platform files only: writing every byte
// of a buffer to a descriptor. Never included by portable code.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace klimora::common::posix {

// Writes every byte, again after an interruption; false when the system
// refuses (errno says why). Safe inside a signal handler.
inline bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace klimora::common::posix
