// The byte pipe an SFTP session runs over: a libssh channel in production, a
// pipe to a local sftp-server in tests.
//
// A stream never interprets the bytes; a broken or closed stream raises
// LinkError and never returns partial garbage as success.
#pragma once

#include <cstddef>
#include <string_view>

namespace klimora::controller {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Writes all bytes or raises LinkError.
  virtual void write(std::string_view bytes) = 0;
  // Reads at least one byte (up to n) into buf; raises LinkError at end of
  // stream, on a failure or after the stream's read time-out.
  virtual size_t read_some(char* buf, size_t n) = 0;
  // Ends the stream; failures are swallowed. Reads and writes raise afterwards.
  virtual void close() noexcept = 0;
};

}  // namespace klimora::controller
