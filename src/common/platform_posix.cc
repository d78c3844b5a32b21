// The platform layer on Linux and other POSIX systems.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "common/platform.h"

namespace klimora::common {

namespace fs = std::filesystem;

// ---- files and names

fs::path path_from_utf8(std::string_view utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string utf8_of(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string executable_path() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) throw std::runtime_error("the program's own directory cannot be found (/proc/self/exe)");
  return std::string(buf, static_cast<size_t>(n));
}

int process_id() { return static_cast<int>(::getpid()); }

std::vector<std::string> command_line_arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

namespace {
std::string errno_text(const std::string& what, const fs::path& p) {
  return what + " " + utf8_of(p) + ": " + std::strerror(errno);
}
}  // namespace

void write_file_durably(const fs::path& p, std::string_view bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error(errno_text("cannot create", p));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string e = errno_text("cannot write", p);
      ::close(fd);
      throw std::runtime_error(e);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    std::string e = errno_text("cannot flush", p);
    ::close(fd);
    throw std::runtime_error(e);
  }
  if (::close(fd) != 0) throw std::runtime_error(errno_text("cannot close", p));
}

void sync_directory(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// ---- time

std::tm local_tm(std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  return tm;
}

std::tm utc_tm(std::time_t when) {
  std::tm tm{};
  gmtime_r(&when, &tm);
  return tm;
}

// ---- secrets

void wipe(void* data, std::size_t size) { explicit_bzero(data, size); }

// ---- network

bool loopback_port_free(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Finds the socket among the process's open descriptors.
void widen_listen_backlog(int port, int backlog) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(e.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    int listening = 0;
    socklen_t len = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_in addr{};
    socklen_t alen = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0 || addr.sin_family != AF_INET) continue;
    if (ntohs(addr.sin_port) == port && addr.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) ::listen(fd, backlog);
  }
}

// ---- stop signals

namespace {

std::atomic<StopHandler> g_interrupt{nullptr};
std::atomic<StopHandler> g_stop{nullptr};

void run_interrupt(int) {
  if (StopHandler h = g_interrupt.load()) h();
}
void run_stop(int) {
  if (StopHandler h = g_stop.load()) h();
}

// No SA_RESTART: a read at a prompt returns when the signal comes.
void install(int sig, void (*fn)(int)) {
  struct sigaction sa {};
  sa.sa_handler = fn;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(sig, &sa, nullptr);
}

sigset_t interrupt_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void on_interrupt(StopHandler handler) {
  g_interrupt.store(handler);
  install(SIGINT, run_interrupt);
}

void on_stop_request(StopHandler handler) {
  g_stop.store(handler);
  install(SIGINT, run_stop);
  install(SIGTERM, run_stop);
  signal(SIGPIPE, SIG_IGN);
}

void hold_interrupts() {
  const sigset_t set = interrupt_set();
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

bool release_interrupts() {
  const sigset_t set = interrupt_set();
  sigset_t waiting;
  if (sigpending(&waiting) == 0 && (sigismember(&waiting, SIGINT) == 1 || sigismember(&waiting, SIGTERM) == 1)) {
    struct sigaction ignore {}, previous_int {}, previous_term {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &previous_int);  // discards the pending ones
    sigaction(SIGTERM, &ignore, &previous_term);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    sigaction(SIGINT, &previous_int, nullptr);
    sigaction(SIGTERM, &previous_term, nullptr);
    return true;
  }
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  return false;
}

// ---- the console

void utf8_console() {}

void share_one_heap() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 1);
#endif
}

bool stdin_is_terminal() { return isatty(STDIN_FILENO) != 0; }

bool set_stdin_echo(bool on) {
  termios t{};
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &t) != 0) return false;
  if (on)
    t.c_lflag |= ECHO;
  else
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  return tcsetattr(STDIN_FILENO, TCSAFLUSH, &t) == 0;
}

namespace {
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}
}  // namespace

void write_stdout(std::string_view text) { write_all(STDOUT_FILENO, text); }
void write_stderr(std::string_view text) { write_all(STDERR_FILENO, text); }

// ---- the desktop

namespace {

// In the grandchild: quiet output, own session, then exec; on failure report
// errno through `report` (closed on a successful exec) and leave.
[[noreturn]] void exec_opener(const std::string& url, int report) {
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);
    if (null_fd > STDERR_FILENO) ::close(null_fd);
  }
  setsid();
  char program[] = "xdg-open";
  std::string arg = url;
  char* argv[] = {program, arg.data(), nullptr};
  execvp(program, argv);
  const int err = errno;
  [[maybe_unused]] const ssize_t n = ::write(report, &err, sizeof err);
  _exit(127);
}

}  // namespace

// xdg-open gets the address as one argument of a direct exec and runs
// detached (its own session, output discarded), so a browser that stays in
// the foreground does not hold the console.
bool open_in_default_browser(const std::string& url) {
  if (url.empty()) return false;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return false;

  const pid_t child = fork();
  if (child < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return false;
  }
  if (child == 0) {
    // The middle process only forks again and leaves, so the opener is not
    // our child and needs no reaping.
    ::close(report[0]);
    const pid_t grandchild = fork();
    if (grandchild == 0) exec_opener(url, report[1]);
    _exit(grandchild < 0 ? 1 : 0);
  }
  ::close(report[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int exec_error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  const bool middle_ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return middle_ok && got == 0;  // end of file: the exec went through
}

void* load_module(const std::string& path, std::string& why) {
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* text = dlerror();
    why = text ? text : "unknown reason";
  }
  return module;
}

void* module_symbol(void* module, const char* name) { return dlsym(module, name); }

}  // namespace klimora::common
