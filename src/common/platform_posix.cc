// The platform layer on Linux and other POSIX systems.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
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

std::string machine_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::vector<std::string> command_line_arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

namespace {
std::string errno_text(const std::string& what, const fs::path& p) {
  return what + " " + utf8_of(p) + ": " + std::strerror(errno);
}

// Writes every byte, again after an interruption; false when the system
// refuses (errno says why). Safe inside a signal handler.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void write_all(int fd, std::string_view bytes, const fs::path& p) {
  if (write_all(fd, bytes)) return;
  std::string e = errno_text("cannot write", p);
  ::close(fd);
  throw std::runtime_error(e);
}

}  // namespace

void write_file_durably(const fs::path& p, std::string_view bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error(errno_text("cannot create", p));
  write_all(fd, bytes, p);
  if (::fsync(fd) != 0) {
    std::string e = errno_text("cannot flush", p);
    ::close(fd);
    throw std::runtime_error(e);
  }
  if (::close(fd) != 0) throw std::runtime_error(errno_text("cannot close", p));
}

void write_private_file(const fs::path& p, std::string_view bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error(errno_text("cannot create", p));
  // An existing file keeps its mode through O_CREAT: narrow it.
  if (::fchmod(fd, 0600) != 0) {
    std::string e = errno_text("cannot protect", p);
    ::close(fd);
    throw std::runtime_error(e);
  }
  write_all(fd, bytes, p);
  if (::fsync(fd) != 0) {
    std::string e = errno_text("cannot flush", p);
    ::close(fd);
    throw std::runtime_error(e);
  }
  if (::close(fd) != 0) throw std::runtime_error(errno_text("cannot close", p));
}

void make_private_dir(const fs::path& p) {
  if (p.empty()) return;
  std::error_code ec;
  if (!fs::exists(p, ec)) {
    if (p.has_parent_path() && p.parent_path() != p) make_private_dir(p.parent_path());
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error(errno_text("cannot create", p));
  }
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) throw std::runtime_error(errno_text("cannot look at", p));
  if (!S_ISDIR(st.st_mode)) throw std::runtime_error("not a folder: " + utf8_of(p));
  if ((st.st_mode & 0077) != 0 && st.st_uid == ::geteuid() && ::chmod(p.c_str(), st.st_mode & 0700) != 0)
    throw std::runtime_error(errno_text("cannot protect", p));
}

bool append_private_file(const fs::path& p, std::string_view bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 0077) != 0) (void)::fchmod(fd, st.st_mode & 0700);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return done == bytes.size();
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

namespace {

// The cut of a prompt: a flag for the reader and a byte in a pipe that wakes
// its wait, set from a signal handler; the pipe is made before any handler
// is installed.
std::atomic<bool> g_cut{false};
int g_cut_pipe[2] = {-1, -1};

void make_cut_pipe() {
  if (g_cut_pipe[0] < 0 && ::pipe2(g_cut_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_cut_pipe[0] = g_cut_pipe[1] = -1;
}

void drain_cut_pipe() {
  char sink[64];
  if (g_cut_pipe[0] >= 0)
    while (::read(g_cut_pipe[0], sink, sizeof sink) > 0) {
    }
}

// Standard input's bytes read but not yet handed out as lines.
std::string g_stdin_left;

}  // namespace

namespace {

int wait_socket(SocketHandle s, short events, int ms) {
  pollfd p{static_cast<int>(s), events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    return n > 0 ? 1 : 0;
  }
}

}  // namespace

int wait_socket_readable(SocketHandle s, int ms) { return wait_socket(s, POLLIN, ms); }
int wait_socket_writable(SocketHandle s, int ms) { return wait_socket(s, POLLOUT, ms); }

long socket_receive(SocketHandle s, char* buf, size_t size) {
  for (;;) {
    const ssize_t n = ::recv(static_cast<int>(s), buf, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

long socket_send(SocketHandle s, const char* buf, size_t size) {
  for (;;) {
    const ssize_t n = ::send(static_cast<int>(s), buf, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

void socket_peer(SocketHandle s, std::string& ip, int& port) {
  ip.clear();
  port = -1;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(static_cast<int>(s), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) ip = text;
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    if (::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text)) ip = text;
    port = ntohs(a->sin6_port);
  }
}

void end_sending(SocketHandle s) { ::shutdown(static_cast<int>(s), SHUT_WR); }

void close_socket(SocketHandle s) {
  ::shutdown(static_cast<int>(s), SHUT_RDWR);
  ::close(static_cast<int>(s));
}

std::optional<SocketHandle> listen_loopback(int port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  // A port whose last connections still linger in TIME_WAIT binds again.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return static_cast<SocketHandle>(fd);
}

std::optional<SocketHandle> accept_connection(SocketHandle listener) {
  for (;;) {
    const int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return static_cast<SocketHandle>(fd);
    if (errno != EINTR) return std::nullopt;
  }
}

int wait_sockets_readable(std::vector<SocketWait>& sockets, int ms) {
  std::vector<pollfd> p(sockets.size());
  for (size_t i = 0; i < sockets.size(); ++i) p[i] = pollfd{static_cast<int>(sockets[i].s), POLLIN, 0};
  int n;
  do n = ::poll(p.data(), p.size(), ms);
  while (n < 0 && errno == EINTR);
  for (size_t i = 0; i < sockets.size(); ++i) sockets[i].ready = n > 0 && p[i].revents != 0;
  return n;
}

// A datagram socket on the loopback interface that sends to itself.
SocketHandle open_wake_socket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    const std::string why = strerror(errno);
    ::close(fd);
    throw std::runtime_error("wake socket: " + why);
  }
  return static_cast<SocketHandle>(fd);
}

void wake_socket(SocketHandle s) {
  const char byte = 1;
  (void)::send(static_cast<int>(s), &byte, 1, MSG_NOSIGNAL);
}

void drain_wake_socket(SocketHandle s) {
  char sink[64];
  while (::recv(static_cast<int>(s), sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
}

// ---- randomness

void random_bytes(void* out, size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ssize_t n = ::getrandom(p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("no random bytes: ") + std::strerror(errno));
    p += n;
    size -= static_cast<size_t>(n);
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
  make_cut_pipe();
  g_interrupt.store(handler);
  install(SIGINT, run_interrupt);
}

void on_stop_request(StopHandler handler) {
  make_cut_pipe();
  g_stop.store(handler);
  install(SIGINT, run_stop);
  install(SIGTERM, run_stop);
  signal(SIGPIPE, SIG_IGN);
}

bool stop_handler_may_wait() { return false; }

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

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void heap_in_large_pages() {
#if defined(__linux__) && defined(__GLIBC__)
  constexpr size_t kLarge = size_t{2} << 20;     // the processor's large page
  constexpr size_t kReserve = size_t{64} << 20;  // address space, not memory
  // Every block comes from the one heap and stays there when freed: a block
  // mapped on its own would be unmapped when freed and faulted in again,
  // page by page, at its next use.
  if (mallopt(M_MMAP_THRESHOLD, 32 << 20) != 1 || mallopt(M_TRIM_THRESHOLD, 256 << 20) != 1 ||
      mallopt(M_TOP_PAD, static_cast<int>(kReserve)) != 1)
    return;
  // A block larger than what the heap has free grows it by the pad. Nothing of that space is
  // touched, so it costs no memory until it is used; marked for large pages,
  // each fault there brings 2 MiB at once instead of 4 KiB.
  void* probe = malloc(kLarge);
  if (!probe) return;
  const auto low = reinterpret_cast<uintptr_t>(probe);
  const auto high = reinterpret_cast<uintptr_t>(sbrk(0));
  free(probe);
  const uintptr_t from = (low + kLarge - 1) & ~(kLarge - 1);
  const uintptr_t to = high & ~(kLarge - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#endif
}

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
  if (g_cut_pipe[1] >= 0) {
    const ssize_t ignored = ::write(g_cut_pipe[1], "x", 1);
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
    pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {g_cut_pipe[0], POLLIN, 0}};
    const int r = ::poll(waits, g_cut_pipe[0] >= 0 ? 2 : 1, -1);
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

void write_stdout(std::string_view text) { (void)write_all(STDOUT_FILENO, text); }
void write_stderr(std::string_view text) { (void)write_all(STDERR_FILENO, text); }

std::string with_text_line_ends(std::string_view text) { return std::string(text); }

// ---- locks between programs

// flock: held per open file, so a second open in this process is refused
// too, and dropped by the kernel when the holder dies.
std::optional<FileLockHandle> try_lock_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + utf8_of(path) + ": " + std::strerror(errno));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return std::nullopt;
    throw std::runtime_error("cannot lock " + utf8_of(path) + ": " + std::strerror(e));
  }
  return static_cast<FileLockHandle>(fd);
}

void rewrite_locked_file(FileLockHandle lock, std::string_view bytes) {
  const int fd = static_cast<int>(lock);
  if (::ftruncate(fd, 0) != 0) return;
  off_t at = 0;
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
    at += n;
  }
}

void release_file_lock(FileLockHandle lock) { ::close(static_cast<int>(lock)); }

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
