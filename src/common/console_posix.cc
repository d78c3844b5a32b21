// The console on Linux and other POSIX systems: a terminal, a pipe or a file.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "common/console.h"
#include "common/posix_io.h"

namespace klimora::common {

namespace {

// The cut of a prompt: a flag for the reader and a byte in a pipe that wakes
// its wait, set from a signal handler. The pipe is made when the program
// starts, before any handler can be installed.
std::atomic<bool> g_cut{false};
struct CutPipe {
  int fds[2] = {-1, -1};
  CutPipe() {
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fds[0] = fds[1] = -1;
  }
};
const CutPipe g_cut_pipe;

void drain_cut_pipe() {
  char sink[64];
  if (g_cut_pipe.fds[0] >= 0)
    while (::read(g_cut_pipe.fds[0], sink, sizeof sink) > 0) {
    }
}

// Standard input's bytes read but not yet handed out as lines.
std::string g_stdin_left;

}  // namespace

void utf8_console() {}

bool stdin_is_terminal() { return isatty(STDIN_FILENO) != 0; }

// A terminal window belongs to its shell, which stays when the program ends.
bool console_window_is_own() { return false; }

bool set_stdin_echo(bool on) {
  termios t{};
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &t) != 0) return false;
  if (on)
    t.c_lflag |= ECHO;
  else
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  return tcsetattr(STDIN_FILENO, TCSAFLUSH, &t) == 0;
}

void begin_console_prompt() {
  g_cut.store(false);
  drain_cut_pipe();
}

void cut_console_read() {
  g_cut.store(true);
  if (g_cut_pipe.fds[1] >= 0) {
    const ssize_t ignored = ::write(g_cut_pipe.fds[1], "x", 1);
    (void)ignored;
  }
}

// Waits for standard input and the cut together, so a cut that came before
// the wait began is seen as well as one during it.
std::optional<std::string> read_console_line() {
  for (;;) {
    const size_t end = g_stdin_left.find('\n');
    if (end != std::string::npos) {
      std::string line = g_stdin_left.substr(0, end);
      g_stdin_left.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (g_cut.load()) return std::nullopt;
    pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {g_cut_pipe.fds[0], POLLIN, 0}};
    const int r = ::poll(waits, g_cut_pipe.fds[0] >= 0 ? 2 : 1, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (g_cut.load()) return std::nullopt;
    if (waits[0].revents == 0) continue;
    char buf[4096];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The end of input: a last line without its line end still counts.
      if (g_stdin_left.empty()) return std::nullopt;
      std::string line;
      line.swap(g_stdin_left);
      if (line.back() == '\r') line.pop_back();
      return line;
    }
    g_stdin_left.append(buf, static_cast<size_t>(n));
  }
}

void write_stdout(std::string_view text) { (void)posix::write_all(STDOUT_FILENO, text); }
void write_stderr(std::string_view text) { (void)posix::write_all(STDERR_FILENO, text); }

}  // namespace klimora::common
