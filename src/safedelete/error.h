// Error: why one of the layer's own steps failed, carried back to the
// replaced operation, which turns it into errno (C) or an exception (C++).
// It never decides anything itself; it only says what went wrong.
#pragma once

#include <cerrno>
#include <optional>
#include <string>

namespace klimora::safedelete {

struct Error {
  enum class Kind { SYSTEM, PERMISSION, OTHER };
  Kind kind = Kind::OTHER;
  int code = EIO;       // the errno the caller sees
  std::string text;     // the failure's text (fail-closed line, exceptions)
  bool host_op = false;             // the broker attempted it and it failed on the host
  bool diagnostic_emitted = false;  // the sandbox denial line was already written

  static Error system(int code, std::string text) { return {Kind::SYSTEM, code, std::move(text), false, false}; }
  static Error permission(std::string text) { return {Kind::PERMISSION, EACCES, std::move(text), false, false}; }
  static Error other(std::string text, int code = EIO) { return {Kind::OTHER, code, std::move(text), false, false}; }
};

// nullopt: the step succeeded.
using Outcome = std::optional<Error>;

// Notes what file descriptor 2 is when the layer starts.
void note_error_stream();

// Writes one line (a line feed added when missing) to file descriptor 2 in
// one write, only while it is still the error stream noted at start-up: a
// program that closed it and opened a file of its own as descriptor 2 never
// gets the layer's lines in that file. Failures are ignored.
void write_error_line(const std::string& text);

// A system error for `code` about `path`, worded like "No such file or directory: '/x'".
Error errno_error(int code, const std::string& path);

}  // namespace klimora::safedelete
