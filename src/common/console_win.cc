// The console on Windows: a console window through its UTF-16 calls, or a
// pipe or a file of UTF-8 bytes.
#include <windows.h>
#include <io.h>

#include <atomic>
#include <iostream>

#include "common/console.h"
#include "common/console_text.h"
#include "common/windows_text.h"

namespace klimora::common {

namespace {

// A standard handle that is a console window, not a pipe or a file.
bool is_console(DWORD which) {
  HANDLE h = GetStdHandle(which);
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

// A console window through its UTF-16 calls. The C runtime's writes to it go
// through a code page, in which Chinese comes out garbled (Wine) and comes in
// as NULs (the Windows 10 console under code page 65001).
class WindowsConsole : public ConsoleDevice {
 public:
  explicit WindowsConsole(DWORD which) : which_(which) {}
  bool write(std::u16string_view text) override {
    HANDLE h = GetStdHandle(which_);
    while (!text.empty()) {
      const DWORD chunk = static_cast<DWORD>(text.size() > 8192 ? 8192 : text.size());
      DWORD written = 0;
      if (!WriteConsoleW(h, text.data(), chunk, &written, nullptr) || written == 0) return false;
      text.remove_prefix(written);
    }
    return true;
  }
  long read(char16_t* buf, std::size_t size) override {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(size > 4096 ? 4096 : size);
    if (!ReadConsoleW(GetStdHandle(which_), buf, want, &got, nullptr)) return -1;
    // Ctrl+C ends a waiting read with nothing read: a cut, not the end.
    if (got == 0) return GetLastError() == ERROR_OPERATION_ABORTED ? -1 : 0;
    return static_cast<long>(got);
  }

 private:
  DWORD which_;
};

WindowsConsole g_out_console(STD_OUTPUT_HANDLE);
WindowsConsole g_err_console(STD_ERROR_HANDLE);
WindowsConsole g_in_console(STD_INPUT_HANDLE);

void write_console(DWORD which, std::string_view text) {
  std::u16string wide;
  wide.reserve(text.size());
  for (wchar_t c : windows::widen(text)) wide.push_back(static_cast<char16_t>(c));
  (which == STD_OUTPUT_HANDLE ? g_out_console : g_err_console).write(wide);
}

}  // namespace


void utf8_console() {
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
  // The streams write the console's characters where they show in a console
  // window; into a pipe or a file they go on writing UTF-8 bytes.
  static ConsoleOutBuf out_buf(g_out_console);
  static ConsoleOutBuf err_buf(g_err_console);
  if (is_console(STD_OUTPUT_HANDLE)) std::cout.rdbuf(&out_buf);
  if (is_console(STD_ERROR_HANDLE)) {
    std::cerr.rdbuf(&err_buf);
    std::clog.rdbuf(&err_buf);
  }
}

// A console, not merely a character device: the C runtime's isatty also
// says yes for NUL.
bool stdin_is_terminal() { return is_console(STD_INPUT_HANDLE); }

namespace {
std::atomic<bool> g_cut{false};
}  // namespace

void begin_console_prompt() { g_cut.store(false); }
// Ctrl+C ends a console read that waits (the read then fails). A read that
// has not begun yet is woken by an Enter key put into the console's input;
// the flag makes either end as cut.
void cut_console_read() {
  g_cut.store(true);
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &mode)) return;
  INPUT_RECORD enter[2] = {};
  for (int i = 0; i < 2; ++i) {
    enter[i].EventType = KEY_EVENT;
    enter[i].Event.KeyEvent.bKeyDown = i == 0 ? TRUE : FALSE;
    enter[i].Event.KeyEvent.wRepeatCount = 1;
    enter[i].Event.KeyEvent.wVirtualKeyCode = VK_RETURN;
    enter[i].Event.KeyEvent.uChar.UnicodeChar = L'\r';
  }
  DWORD written = 0;
  WriteConsoleInputW(in, enter, 2, &written);
}

// At a console window its characters (ReadConsoleW); from a pipe or a file,
// UTF-8 bytes.
std::optional<std::string> read_console_line() {
  if (g_cut.load()) return std::nullopt;
  if (is_console(STD_INPUT_HANDLE)) {
    static ConsoleLineReader reader(g_in_console);
    std::optional<std::string> line = reader.read_line();
    if (g_cut.load()) return std::nullopt;
    return line;
  }
  std::string line;
  if (!std::getline(std::cin, line) || g_cut.load()) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The processes attached to the console: this one alone when the system made
// the window for it.
bool console_window_is_own() {
  if (!is_console(STD_INPUT_HANDLE)) return false;
  DWORD ids[2] = {};
  return GetConsoleProcessList(ids, 2) == 1;
}

bool set_stdin_echo(bool on) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (!GetConsoleMode(in, &mode)) return false;
  mode = on ? (mode | ENABLE_ECHO_INPUT) : (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  return SetConsoleMode(in, mode) != 0;
}

namespace {
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const unsigned chunk = static_cast<unsigned>(text.size() > (1u << 30) ? (1u << 30) : text.size());
    const int n = _write(fd, text.data(), chunk);
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}
}  // namespace

void write_stdout(std::string_view text) {
  if (is_console(STD_OUTPUT_HANDLE)) {
    write_console(STD_OUTPUT_HANDLE, text);
  } else {
    write_all(1, text);
  }
}
void write_stderr(std::string_view text) {
  if (is_console(STD_ERROR_HANDLE)) {
    write_console(STD_ERROR_HANDLE, text);
  } else {
    write_all(2, text);
  }
}

}  // namespace klimora::common
