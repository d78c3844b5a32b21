/*
 * Runs an sftp-server child whose standard input and output are both one end of a Unix socket
 * pair, and moves bytes over the other end. The constructor starts the child. write and read_some
 * send and receive, with a read timeout and an optional byte limit that stands for a dropped link.
 * close shuts the socket and waits for the child, killing it if it lingers; the destructor calls
 * close, so a constructed stream always reaps its child.
 */
#include "testing/pipe_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "controller/link_error.h"
#include "controller/sftp_client.h"

extern char** environ;

namespace klimora::controller {

PipeStream::PipeStream() : PipeStream(Options{}) {}

PipeStream::PipeStream(const Options& opts) : opts_(opts) {
  int sv[2];
  // SOCK_CLOEXEC keeps the parent's end out of the child, whose copies come only from the dup2
  // actions below.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    throw LinkError(LinkErrorKind::Other, std::string("socketpair: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
  posix_spawn_file_actions_adddup2(&fa, sv[1], 1);
  // The server's standard error is thrown away.
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Sets the server's log level to QUIET; the caller's `args` follow it.
  std::vector<std::string> words = {opts_.server, "-lQUIET"};
  words.insert(words.end(), opts_.args.begin(), opts_.args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, opts_.server.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(sv[1]);
  if (rc != 0) {
    ::close(sv[0]);
    pid_ = -1;
    throw LinkError(LinkErrorKind::Other, "cannot start " + opts_.server + ": " + std::strerror(rc));
  }
  fd_ = sv[0];
}

PipeStream::~PipeStream() { close(); }

void PipeStream::cut() noexcept {
  if (pid_ > 0) kill(pid_, SIGKILL);
  close();
}

void PipeStream::write(std::string_view bytes) {
  if (fd_ < 0) throw LinkError(LinkErrorKind::Other, "sftp-server pipe closed");
  // For example, with a limit of 100 and 90 bytes already written, a 30-byte write sends 10 bytes,
  // kills the server and throws.
  if (opts_.cut_after_bytes && written_ + bytes.size() > *opts_.cut_after_bytes) {
    // Deliver what fits, then drop the link as a failing network would.
    size_t room = static_cast<size_t>(*opts_.cut_after_bytes - written_);
    if (room > 0) {
      (void)::send(fd_, bytes.data(), room, MSG_NOSIGNAL);
      written_ += room;
    }
    cut();
    throw LinkError(LinkErrorKind::Other, "link cut");
  }
  size_t pos = 0;
  while (pos < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a vanished server into an error instead of a SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data() + pos, bytes.size() - pos, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw LinkError(LinkErrorKind::Other, std::string("sftp-server pipe: ") + std::strerror(errno));
    }
    pos += static_cast<size_t>(n);
    written_ += static_cast<uint64_t>(n);
  }
}

size_t PipeStream::read_some(char* buf, size_t n) {
  if (fd_ < 0) throw LinkError(LinkErrorKind::Other, "sftp-server pipe closed");
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    // Each wait lasts at most read_timeout_ms; after EINTR the wait starts again with the full
    // timeout.
    int rc = ::poll(&p, 1, opts_.read_timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) throw LinkError(LinkErrorKind::Timeout, "sftp-server did not answer in time");
    ssize_t got = ::recv(fd_, buf, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw LinkError(LinkErrorKind::Other, std::string("sftp-server pipe: ") + std::strerror(errno));
    // Zero bytes read means the server closed its end.
    if (got == 0) throw LinkError(LinkErrorKind::Other, "sftp-server closed the pipe");
    return static_cast<size_t>(got);
  }
}

void PipeStream::close() noexcept {
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
  }
  if (pid_ > 0) {
    int status = 0;
    // The server ends on end of input; make sure it does not linger. Its end
    // is waited for as it happens (a session's close is part of what the
    // link benchmark times), for a second at most.
#ifdef __linux__
    // (the system call itself: glibc 2.36 declares its wrapper without C linkage)
    const int exited = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    // The pidfd becomes readable when the child exits, so the wait ends as soon as it does; if no
    // pidfd can be opened, the polling loop below is used instead.
    if (exited >= 0) {
      pollfd p{exited, POLLIN, 0};
      while (::poll(&p, 1, 1000) < 0 && errno == EINTR) {
      }
      ::close(exited);
      if (waitpid(pid_, &status, WNOHANG) != pid_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
      pid_ = -1;
      return;
    }
#endif
    // Checks every 5 ms, for 200 tries or about a second, before sending SIGKILL.
    for (int i = 0; i < 200; ++i) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      // An error other than EINTR, such as the child being already reaped, also ends the wait.
      if (r == pid_ || (r < 0 && errno != EINTR)) {
        pid_ = -1;
        return;
      }
      usleep(5000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

std::unique_ptr<SftpClient> local_sftp(const PipeStream::Options& opts) {
  return std::make_unique<SftpClient>(std::make_unique<PipeStream>(opts));
}

}  // namespace klimora::controller
