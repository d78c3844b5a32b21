/*
 * Remembers the device and inode of descriptor 2 at start-up and writes the layer's lines there
 * only while descriptor 2 is still that file; errno_error words system errors with strerror and
 * the path.
 */
#include "safedelete/error.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace klimora::safedelete {
namespace {

// What descriptor 2 was at start-up; unknown (any stream will do) until noted.
enum class Noted { UNKNOWN, OPEN, CLOSED };
Noted g_noted = Noted::UNKNOWN;
dev_t g_dev = 0;
ino_t g_ino = 0;

}  // namespace

void note_error_stream() {
  struct stat st{};
  if (::fstat(2, &st) != 0) {
    g_noted = Noted::CLOSED;
    return;
  }
  g_dev = st.st_dev;
  g_ino = st.st_ino;
  g_noted = Noted::OPEN;
}

void write_error_line(const std::string& text) {
  if (g_noted == Noted::CLOSED) return;
  if (g_noted == Noted::OPEN) {
    struct stat st{};
    // A program that closed descriptor 2 and opened its own file there shows a different device or
    // inode, so the line is dropped.
    if (::fstat(2, &st) != 0 || st.st_dev != g_dev || st.st_ino != g_ino) return;
  }
  std::string line = text;
  if (line.empty() || line.back() != '\n') line += '\n';
  for (size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(2, line.data() + done, line.size() - done);
    // Interrupted writes are retried; an error or a zero-length write ends the line unfinished.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

Error errno_error(int code, const std::string& path) {
  return Error::system(code, std::string(std::strerror(code)) + ": '" + path + "'");
}

}  // namespace klimora::safedelete
