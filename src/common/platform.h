// The one place that knows which operating system runs the program: the
// program's own path, local time, wiping secrets, the port probe, stop
// signals, the console (code page, echo, raw writes), the default browser,
// loadable modules and file names. platform_posix.cc and platform_win.cc
// implement it; the build picks one. Nothing else in the program branches
// on the platform, and nothing here knows about processors, plans or pages.
//
// Text is UTF-8 everywhere in the program. A std::filesystem::path must
// never be made from a std::string or turned into one directly: on Windows
// that goes through the ANSI code page and breaks names such as 运行日志.txt.
// path_from_utf8 and utf8_of are the only crossings.
#pragma once

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace klimora::common {

// ---- files and names

std::filesystem::path path_from_utf8(std::string_view utf8);
std::string utf8_of(const std::filesystem::path& path);

// The running executable's full path, UTF-8. Raises std::runtime_error when
// the system cannot tell.
std::string executable_path();

int process_id();

// The command line's arguments (the program's name first) as UTF-8 text.
std::vector<std::string> command_line_arguments(int argc, char** argv);

// Writes `bytes` to `path` (created or truncated) and flushes them to disk
// before closing; raises std::runtime_error saying what failed.
void write_file_durably(const std::filesystem::path& path, std::string_view bytes);
// Flushes a directory's entries (a rename into it) to disk; best effort.
void sync_directory(const std::filesystem::path& path);

// ---- time

std::tm local_tm(std::time_t when);
std::tm utc_tm(std::time_t when);

// ---- memory

// Lets every thread of the process allocate from one heap, so that what one
// thread frees is reused by another (a run that parses on one thread and
// plans on another would otherwise hold both heaps' peaks). Call it before
// starting a thread.
void share_one_heap();

// ---- secrets

// Overwrites the bytes in a way the compiler may not drop.
void wipe(void* data, std::size_t size);
inline void wipe(std::string& secret) { wipe(secret.data(), secret.size()); }

// ---- network

// Whether 127.0.0.1:port can be bound right now (nothing listens there).
bool loopback_port_free(int port);
// Lets this process's socket listening on 127.0.0.1:port queue `backlog`
// connections, listening again on it; best effort (nothing where a socket
// cannot be found by its address).
void widen_listen_backlog(int port, int backlog);

// ---- stop signals
//
// A handler runs in a signal handler (POSIX) or on the console's control
// thread (Windows): it may only set atomics, write_stdout/write_stderr and
// std::_Exit.
using StopHandler = void (*)();

// Ctrl+C. A read at the console that it interrupts is cut short, not resumed.
void on_interrupt(StopHandler handler);
// Every request to stop: Ctrl+C, Ctrl+Break, SIGTERM, the console window
// closed. A reader that went away (a broken pipe) does not end the program.
void on_stop_request(StopHandler handler);

// Holds Ctrl+C and SIGTERM back so no system call is cut short by them; release_interrupts
// ends the hold and says whether one came meanwhile (it is then dropped, not
// delivered). Where the handler runs on a thread of its own, nothing is cut
// short and the handler itself sees the hold: release says false.
void hold_interrupts();
bool release_interrupts();

// ---- the console

// Switches the console to UTF-8 output and input (code page 65001 on
// Windows; nothing elsewhere). Every command line's main calls it first.
void utf8_console();
bool stdin_is_terminal();
// Switches the echo of typed characters; false when standard input is no
// console or the mode cannot change.
bool set_stdin_echo(bool on);
// Unbuffered writes that are safe inside a stop handler; never fail.
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

// ---- the desktop

// Opens `url` in the default browser, detached, without a shell; false when
// that failed.
bool open_in_default_browser(const std::string& url);

// A loadable module (shared library / DLL) by its UTF-8 path; nullptr with
// `why` filled when it cannot load. Modules stay loaded.
void* load_module(const std::string& path, std::string& why);
void* module_symbol(void* module, const char* name);

}  // namespace klimora::common
