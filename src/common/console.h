// The console the program was started in: UTF-8 in and out, the echo of
// typed characters, lines read from standard input, a prompt's cut, and
// unbuffered writes safe in a stop handler. console_posix.cc and
// console_win.cc implement it; the build picks one. Never decides what a
// line means (prompt.h does).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace klimora::common {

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

}  // namespace klimora::common
