// The platform layer on Windows (Win32, built with mingw-w64 or MSVC).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>
#include <bcrypt.h>
#include <io.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <stdexcept>

#include "common/console_text.h"
#include "common/platform.h"

namespace klimora::common {

namespace fs = std::filesystem;

namespace {

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// The system's own words for an error code, as UTF-8.
std::string error_text(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n > 0 && buf ? std::wstring(buf, n) : std::wstring();
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  return text.empty() ? "error " + std::to_string(code) : narrow(text);
}

std::string failure(const std::string& what, const fs::path& p) {
  return what + " " + utf8_of(p) + ": " + error_text(GetLastError());
}

}  // namespace

// ---- files and names

fs::path path_from_utf8(std::string_view utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string utf8_of(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) throw std::runtime_error("the program's own directory cannot be found: " + error_text(GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf);
    }
    if (buf.size() >= 32768) throw std::runtime_error("the program's own path is too long");
    buf.resize(buf.size() * 2);
  }
}

int process_id() { return static_cast<int>(GetCurrentProcessId()); }

std::string machine_name() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(name, &size)) return "";
  return utf8_of(std::filesystem::path(std::wstring(name, size)));
}

// The wide command line, not argv: argv holds the ANSI code page's version,
// in which a Chinese folder name is lost.
std::vector<std::string> command_line_arguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr || n != argc) {
    if (wide) LocalFree(wide);
    return std::vector<std::string>(argv, argv + argc);
  }
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(narrow(wide[i]));
  LocalFree(wide);
  return out;
}

void write_file_durably(const fs::path& p, std::string_view bytes) {
  HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error(failure("cannot create", p));
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(bytes.size() > (1u << 30) ? (1u << 30) : bytes.size());
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), chunk, &written, nullptr) || written == 0) {
      std::string e = failure("cannot write", p);
      CloseHandle(h);
      throw std::runtime_error(e);
    }
    bytes.remove_prefix(written);
  }
  if (!FlushFileBuffers(h)) {
    std::string e = failure("cannot flush", p);
    CloseHandle(h);
    throw std::runtime_error(e);
  }
  if (!CloseHandle(h)) throw std::runtime_error(failure("cannot close", p));
}

// NTFS journals its directory entries; there is no directory flush to ask for.
void sync_directory(const fs::path&) {}

// The program directory sits in the user's own profile, whose access list
// already keeps other users out: the files take it over.
void write_private_file(const fs::path& p, std::string_view bytes) { write_file_durably(p, bytes); }

void make_private_dir(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) throw std::runtime_error("cannot create " + utf8_of(p) + ": " + ec.message());
}

bool append_private_file(const fs::path& p, std::string_view bytes) {
  HANDLE h = CreateFileW(p.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  while (ok && !bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(bytes.size() > (1u << 30) ? (1u << 30) : bytes.size());
    DWORD written = 0;
    ok = WriteFile(h, bytes.data(), chunk, &written, nullptr) && written > 0;
    if (ok) bytes.remove_prefix(written);
  }
  CloseHandle(h);
  return ok;
}

std::string with_text_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
    out.push_back(text[i]);
  }
  return out;
}

// ---- locks between programs

namespace {
// The lock covers one byte far past the content, so the holder's note in
// the file stays readable to the others.
OVERLAPPED lock_range() {
  OVERLAPPED at{};
  at.Offset = 0x7FFFFF00;
  at.OffsetHigh = 0;
  return at;
}
}  // namespace

std::optional<FileLockHandle> try_lock_file(const fs::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error(failure("cannot open", path));
  OVERLAPPED at = lock_range();
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD e = GetLastError();
    CloseHandle(h);
    if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return std::nullopt;
    throw std::runtime_error("cannot lock " + utf8_of(path) + ": " + error_text(e));
  }
  return static_cast<FileLockHandle>(reinterpret_cast<std::intptr_t>(h));
}

void rewrite_locked_file(FileLockHandle lock, std::string_view bytes) {
  HANDLE h = reinterpret_cast<HANDLE>(lock);
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) return;
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) || written == 0) return;
    bytes.remove_prefix(written);
  }
}

// Closing the handle ends its lock; so does the end of the process.
void release_file_lock(FileLockHandle lock) { CloseHandle(reinterpret_cast<HANDLE>(lock)); }

// ---- time

std::tm local_tm(std::time_t when) {
  std::tm tm{};
  localtime_s(&tm, &when);
  return tm;
}

std::tm utc_tm(std::time_t when) {
  std::tm tm{};
  gmtime_s(&tm, &when);
  return tm;
}

// ---- secrets

void wipe(void* data, std::size_t size) { SecureZeroMemory(data, size); }

// ---- network

namespace {

bool sockets_ready() {
  static std::once_flag started;
  static bool ready = false;
  std::call_once(started, [] {
    WSADATA data;
    ready = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return ready;
}

}  // namespace

namespace {

// Binds to the loopback port for this socket's use alone: without exclusive
// use Windows lets a second socket bind a port in use.
bool bind_loopback(SOCKET s, int port) {
  BOOL exclusive = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

bool loopback_port_free(int port) {
  if (!sockets_ready()) return false;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  const bool ok = bind_loopback(s, port);
  closesocket(s);
  return ok;
}

namespace {

int wait_socket(SocketHandle s, short events, int ms) {
  WSAPOLLFD p{static_cast<SOCKET>(s), events, 0};
  const int n = WSAPoll(&p, 1, ms);
  if (n == SOCKET_ERROR) return -1;
  return n > 0 ? 1 : 0;
}

}  // namespace

int wait_socket_readable(SocketHandle s, int ms) { return wait_socket(s, POLLRDNORM, ms); }
int wait_socket_writable(SocketHandle s, int ms) { return wait_socket(s, POLLWRNORM, ms); }

long socket_receive(SocketHandle s, char* buf, std::size_t size) {
  const int n = ::recv(static_cast<SOCKET>(s), buf, static_cast<int>(size > (1u << 30) ? (1u << 30) : size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

long socket_send(SocketHandle s, const char* buf, std::size_t size) {
  const int n = ::send(static_cast<SOCKET>(s), buf, static_cast<int>(size > (1u << 30) ? (1u << 30) : size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

void socket_peer(SocketHandle s, std::string& ip, int& port) {
  ip.clear();
  port = -1;
  sockaddr_storage addr{};
  int len = sizeof addr;
  if (::getpeername(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    if (InetNtopA(AF_INET, &a->sin_addr, text, sizeof text)) ip = text;
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    if (InetNtopA(AF_INET6, &a->sin6_addr, text, sizeof text)) ip = text;
    port = ntohs(a->sin6_port);
  }
}

void end_sending(SocketHandle s) { ::shutdown(static_cast<SOCKET>(s), SD_SEND); }

void close_socket(SocketHandle s) {
  ::shutdown(static_cast<SOCKET>(s), SD_BOTH);
  ::closesocket(static_cast<SOCKET>(s));
}

std::optional<SocketHandle> listen_loopback(int port, int backlog) {
  if (!sockets_ready()) return std::nullopt;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return std::nullopt;
  u_long nonblocking = 1;
  if (!bind_loopback(s, port) || ::listen(s, backlog) != 0 ||
      ioctlsocket(s, FIONBIO, &nonblocking) != 0) {
    closesocket(s);
    return std::nullopt;
  }
  return static_cast<SocketHandle>(s);
}

std::optional<SocketHandle> accept_connection(SocketHandle listener) {
  SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return std::nullopt;
  // An accepted socket inherits the listener's non-blocking mode.
  u_long blocking = 0;
  ioctlsocket(s, FIONBIO, &blocking);
  return static_cast<SocketHandle>(s);
}

int wait_sockets_readable(std::vector<SocketWait>& sockets, int ms) {
  std::vector<WSAPOLLFD> p(sockets.size());
  for (size_t i = 0; i < sockets.size(); ++i) p[i] = WSAPOLLFD{static_cast<SOCKET>(sockets[i].s), POLLRDNORM, 0};
  const int n = p.empty() ? (Sleep(static_cast<DWORD>(ms)), 0) : WSAPoll(p.data(), static_cast<ULONG>(p.size()), ms);
  for (size_t i = 0; i < sockets.size(); ++i) sockets[i].ready = n > 0 && p[i].revents != 0;
  return n == SOCKET_ERROR ? -1 : n;
}

// A datagram socket on the loopback interface that sends to itself.
SocketHandle open_wake_socket() {
  if (!sockets_ready()) throw std::runtime_error("wake socket: no Winsock");
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) throw std::runtime_error("wake socket: " + std::to_string(WSAGetLastError()));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  u_long nonblocking = 1;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ioctlsocket(s, FIONBIO, &nonblocking) != 0) {
    const int why = WSAGetLastError();
    closesocket(s);
    throw std::runtime_error("wake socket: " + std::to_string(why));
  }
  return static_cast<SocketHandle>(s);
}

void wake_socket(SocketHandle s) {
  const char byte = 1;
  (void)::send(static_cast<SOCKET>(s), &byte, 1, 0);
}

void drain_wake_socket(SocketHandle s) {
  char sink[64];
  while (::recv(static_cast<SOCKET>(s), sink, sizeof sink, 0) > 0) {
  }
}

// ---- randomness

void random_bytes(void* out, size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ULONG chunk = size > 0x10000000 ? 0x10000000 : static_cast<ULONG>(size);
    if (BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
      throw std::runtime_error("no random bytes: BCryptGenRandom failed");
    p += chunk;
    size -= chunk;
  }
}

// ---- stop signals

namespace {

std::atomic<StopHandler> g_interrupt{nullptr};
std::atomic<StopHandler> g_stop{nullptr};

// Runs on a thread the system starts for the event.
BOOL WINAPI on_console_event(DWORD event) {
  if (event == CTRL_C_EVENT) {
    if (StopHandler h = g_interrupt.load()) {
      h();
      return TRUE;
    }
  }
  StopHandler h = g_stop.load();
  if (h == nullptr) return FALSE;
  h();
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // The system ends the process as soon as this returns: give main the
    // few seconds Windows allows to close the link and stop the server.
    Sleep(4500);
  }
  return TRUE;
}

void install_console_handler() {
  static std::once_flag installed;
  std::call_once(installed, [] { SetConsoleCtrlHandler(on_console_event, TRUE); });
}

}  // namespace

void on_interrupt(StopHandler handler) {
  g_interrupt.store(handler);
  install_console_handler();
}

void on_stop_request(StopHandler handler) {
  g_stop.store(handler);
  install_console_handler();
}

bool stop_handler_may_wait() { return true; }

void hold_interrupts() {}
bool release_interrupts() { return false; }

// ---- the console

// The process heap is already one heap for every thread.
void share_one_heap() {}

void heap_in_large_pages() {}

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
  for (wchar_t c : widen(text)) wide.push_back(static_cast<char16_t>(c));
  (which == STD_OUTPUT_HANDLE ? g_out_console : g_err_console).write(wide);
}

}  // namespace

void release_free_memory() { _heapmin(); }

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

// ---- the desktop

bool open_in_default_browser(const std::string& url) {
  if (url.empty()) return false;
  const std::wstring target = widen(url);
  const auto result =
      reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  return result > 32;
}

void* load_module(const std::string& path, std::string& why) {
  HMODULE module = LoadLibraryExW(widen(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) why = error_text(GetLastError());
  return reinterpret_cast<void*>(module);
}

void* module_symbol(void* module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(module), name));
}

}  // namespace klimora::common
