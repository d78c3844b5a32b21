// Text between the program, which speaks UTF-8, and a console window that
// speaks UTF-16 (the Windows console, reached through WriteConsoleW and
// ReadConsoleW). Going through the console's code page instead garbles
// Chinese on the way out (the C runtime's writes) and loses it on the way in
// (a line read as bytes under code page 65001 comes back with NULs).
//
// Nothing here knows which system runs the program: the platform hands a
// ConsoleDevice in, and a test hands in a stand-in. Nothing here drops a
// character silently: bytes that are no UTF-8, and halves of a UTF-16 pair,
// become U+FFFD.
#pragma once

#include <cstddef>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>

namespace klimora::common {

// A console window as the program meets it: UTF-16 out and in.
class ConsoleDevice {
 public:
  virtual ~ConsoleDevice() = default;
  // Writes all of `text`; false when the console refused it.
  virtual bool write(std::u16string_view text) = 0;
  // What the console hands over, at most `size` units: their count; 0 at
  // the end of input, -1 when the read failed or a stop cut it short.
  virtual long read(char16_t* buf, std::size_t size) = 0;
};

// UTF-8 to UTF-16 piece by piece: a character split between two pieces is
// kept until its rest comes.
class Utf8ToUtf16 {
 public:
  std::u16string feed(std::string_view bytes);

 private:
  std::string pending_;
};

std::string utf8_of_utf16(std::u16string_view text);

// An output stream's buffer that writes each piece to the console at once.
class ConsoleOutBuf : public std::streambuf {
 public:
  explicit ConsoleOutBuf(ConsoleDevice& device) : device_(device) {}

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;

 private:
  ConsoleDevice& device_;
  Utf8ToUtf16 decoder_;
};

// Lines typed at the console, as UTF-8 without their line end. Text the
// console handed over past a line end waits for the next call.
class ConsoleLineReader {
 public:
  explicit ConsoleLineReader(ConsoleDevice& device) : device_(device) {}
  // The next line; nothing at the end of input (Ctrl+Z at the start of a
  // line, as Windows consoles end input) or when the read failed or was cut.
  std::optional<std::string> read_line();

 private:
  ConsoleDevice& device_;
  std::u16string pending_;
};

}  // namespace klimora::common
