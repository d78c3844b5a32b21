// A ByteStream to a local OpenSSH sftp-server child process: the reference
// server the SFTP client is tested and measured against.
//
// It only ever starts the fixed server program it is given, never a shell,
// and always reaps its child. Tests and benchmarks only; never linked into a
// program.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller/byte_stream.h"

namespace klimora::controller {

inline constexpr const char* SFTP_SERVER_PATH = "/usr/lib/openssh/sftp-server";

class PipeStream : public ByteStream {
 public:
  struct Options {
    std::string server = SFTP_SERVER_PATH;
    std::vector<std::string> args;  // extra arguments, e.g. {"-P", "posix-rename"}
    int read_timeout_ms = 30000;
    // Cut the link (kill the server, close the pipe) once this many bytes
    // were written: the test stand-in for a dropped connection.
    std::optional<uint64_t> cut_after_bytes;
  };
  PipeStream();
  explicit PipeStream(const Options& opts);
  ~PipeStream() override;

  void write(std::string_view bytes) override;
  size_t read_some(char* buf, size_t n) override;
  void close() noexcept override;

  uint64_t bytes_written() const noexcept { return written_; }
  pid_t pid() const noexcept { return pid_; }

 private:
  void cut() noexcept;
  Options opts_;
  int fd_ = -1;
  pid_t pid_ = -1;
  uint64_t written_ = 0;
};

// A client over a fresh local sftp-server.
std::unique_ptr<class SftpClient> local_sftp(const PipeStream::Options& opts = {});

}  // namespace klimora::controller
