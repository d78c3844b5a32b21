// What the console commands need from a link: exec channels on the SSH
// connection, and a clock for their waits. Tests may put their own behind it.
//
// Implementations never log what they send or receive.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace klimora::controller {

class ExecChannel {
 public:
  virtual ~ExecChannel() = default;
  virtual void set_read_timeout(int ms) = 0;
  // Starts the command (an exec request); raises LinkError on failure.
  virtual void exec(std::string_view command) = 0;
  // Up to n bytes of output; empty at end of output. Raises LinkError on a
  // failed read or after the read time-out.
  virtual std::string read(size_t n) = 0;
  virtual void close() noexcept = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Raises LinkError when no channel can be opened.
  virtual std::unique_ptr<ExecChannel> open_exec() = 0;
  // Ends the connection; failures are swallowed.
  virtual void close() noexcept = 0;
  virtual bool is_open() const noexcept = 0;
  // The SHA-256 fingerprint of the peer's host key ("SHA256:" and base64, as
  // OpenSSH shows it); "" when the connection has none to show.
  virtual std::string fingerprint() const { return {}; }
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual double now() = 0;  // seconds, monotonic
  virtual void sleep(double seconds) = 0;
  // Seconds since 1970 by the wall clock (the time shown to the operator).
  virtual double epoch() = 0;
};

// The real monotonic clock.
Clock& system_clock();

}  // namespace klimora::controller
