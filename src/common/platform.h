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
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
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

// This computer's name as the operator knows it (UTF-8); "" when the system
// will not tell.
std::string machine_name();

// The command line's arguments (the program's name first) as UTF-8 text.
std::vector<std::string> command_line_arguments(int argc, char** argv);

// Writes `bytes` to `path` (created or truncated) and flushes them to disk
// before closing; raises std::runtime_error saying what failed.
void write_file_durably(const std::filesystem::path& path, std::string_view bytes);
// Flushes a directory's entries (a rename into it) to disk; best effort.
void sync_directory(const std::filesystem::path& path);

// Files only their owner may read: write_private_file creates (or truncates)
// a file readable and writable by its owner alone and writes it like
// write_file_durably; make_private_dir creates the folder and its missing
// parents, each new one for the owner alone, and narrows an existing one.
// On Windows the user's own profile folder already keeps them private.
void write_private_file(const std::filesystem::path& path, std::string_view bytes);
void make_private_dir(const std::filesystem::path& path);
// Appends to a file, created for its owner alone; false when it cannot.
bool append_private_file(const std::filesystem::path& path, std::string_view bytes);

// ---- locks between programs

// A lock file held by this process; released by release_file_lock, or by
// the system when the process ends, however it ends.
using FileLockHandle = std::intptr_t;
// Opens (or creates) `path` and takes its exclusive lock without waiting:
// the handle, or nothing while another holder has it (another process, or
// another handle of this one). The file's bytes stay readable to others.
// Raises std::runtime_error when the file cannot be opened.
std::optional<FileLockHandle> try_lock_file(const std::filesystem::path& path);
// Replaces the locked file's content; best effort.
void rewrite_locked_file(FileLockHandle lock, std::string_view bytes);
void release_file_lock(FileLockHandle lock);

// ---- text files

// `text` with each line end as the system's text files have it: "\r\n" on
// Windows (for the operator's editor), unchanged elsewhere.
std::string with_text_line_ends(std::string_view text);

// ---- time

std::tm local_tm(std::time_t when);
std::tm utc_tm(std::time_t when);

// ---- memory

// Lets every thread of the process allocate from one heap, so that what one
// thread frees is reused by another (a run that parses on one thread and
// plans on another would otherwise hold both heaps' peaks). Call it before
// starting a thread.
void share_one_heap();
// Backs the heap with the system's large pages where it offers them on
// request (Linux's transparent huge pages), and keeps freed blocks in the
// heap. A run that reads and plans tens of megabytes once spends a fifth of
// its time in page faults otherwise. For short runs only: memory freed is not
// given back to the system before the process ends. Call it first in main's
// run, before any thread starts.
void heap_in_large_pages();
// Gives the heap's free memory back to the system where the heap keeps it
// (after a request that took tens of megabytes); best effort.
void release_free_memory();

// ---- secrets

// Overwrites the bytes in a way the compiler may not drop.
void wipe(void* data, std::size_t size);
inline void wipe(std::string& secret) { wipe(secret.data(), secret.size()); }

// ---- randomness

// Fills `size` bytes from the system's cryptographic source (getrandom,
// BCryptGenRandom); raises std::runtime_error when it fails.
void random_bytes(void* out, size_t size);

// ---- network

// Whether 127.0.0.1:port can be bound right now (nothing listens there).
bool loopback_port_free(int port);

// A connected stream socket by its native handle (a descriptor on POSIX, a
// SOCKET on Windows).
using SocketHandle = std::uintptr_t;
// Waits at most `ms` for data (or the peer's close) on the socket: 1 ready,
// 0 time out, -1 failure.
int wait_socket_readable(SocketHandle s, int ms);
// Waits at most `ms` until the socket takes more bytes: 1, 0 or -1 as above.
int wait_socket_writable(SocketHandle s, int ms);
// One receive or send; -1 on failure. A send to a peer that went away fails
// instead of ending the process.
long socket_receive(SocketHandle s, char* buf, std::size_t size);
long socket_send(SocketHandle s, const char* buf, std::size_t size);
// The peer's address of a connected socket ("" and -1 when unknown).
void socket_peer(SocketHandle s, std::string& ip, int& port);
// Ends both directions, then closes the handle.
void close_socket(SocketHandle s);
// Ends the sending direction only (the peer reads the end of the stream).
void end_sending(SocketHandle s);

// A socket listening on 127.0.0.1:port with room for `backlog` connections
// in the system's queue; none when the port cannot be bound. Its accepts
// never block.
std::optional<SocketHandle> listen_loopback(int port, int backlog);
// The next connection the listening socket queued, made blocking; none when
// no connection waits (or the system refused one).
std::optional<SocketHandle> accept_connection(SocketHandle listener);
// Waits at most `ms` until one of the sockets has data, the peer's close or
// a failure to report: each one's `ready` says so. The count ready, 0 on
// time out, -1 on failure.
struct SocketWait {
  SocketHandle s = 0;
  bool ready = false;
};
int wait_sockets_readable(std::vector<SocketWait>& sockets, int ms);
// A socket of the process's own that another thread makes readable with
// wake_socket, so that a thread waiting on sockets looks again.
SocketHandle open_wake_socket();
void wake_socket(SocketHandle s);
// Reads what the wakes left; never waits.
void drain_wake_socket(SocketHandle s);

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

// Whether a stop handler runs on a thread of its own that may wait (the
// console's control thread on Windows, where the system ends the process
// once the handler returns from a closed window) rather than in a signal
// handler, which must return at once.
bool stop_handler_may_wait();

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
// One line from standard input (a terminal, a pipe or a file), without its
// line end; nullopt at end of input or when the prompt was cut. Every reader
// of standard input goes through it, so no line is left in another buffer.
std::optional<std::string> read_console_line();
// A prompt opens: a cut from before it no longer counts.
void begin_console_prompt();
// For a stop handler: the prompt's read ends (or, when it has not yet begun,
// ends as soon as it begins) as if the input had ended. A signal alone would
// be lost when it came between the prompt's text and the read.
void cut_console_read();
// Whether the console window is this program's alone, made for it when it
// was started from the desktop (a double-click), and so closes when it ends,
// taking the last message with it; false in a terminal someone opened,
// and where standard input is no console.
bool console_window_is_own();
// Unbuffered writes that are safe inside a stop handler; never fail.
// Into a console window they write its characters (UTF-16 on Windows).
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
