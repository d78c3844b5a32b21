// The questions a command line asks at the console: a line with a default
// and a secret typed without echo. Every question goes through the Terminal
// seam, so a test types the answers. Ctrl-C (or any other stop) at a question
// cuts the read short, and a hidden read switches echo back on whatever ends
// it, so the operator's shell never stays blind.
//
// Nothing here prints, logs or keeps what was typed at a hidden prompt.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace klimora::common {

// The console the operator types into.
class Terminal {
 public:
  virtual ~Terminal() = default;
  // Whether standard input is a terminal.
  virtual bool is_terminal() = 0;
  // One line without its line end; nothing at the end of input or when a
  // stop cut the read short.
  virtual std::optional<std::string> read_line() = 0;
  // Switches echo of typed characters; false when the console cannot.
  virtual bool set_echo(bool on) = 0;
};

// Standard input, line by line; echo switched through the console's modes.
class ConsoleTerminal : public Terminal {
 public:
  bool is_terminal() override;
  std::optional<std::string> read_line() override;
  bool set_echo(bool on) override;
};

// "prompt [default]: " (or "prompt: "), one trimmed line; the default when
// the answer is empty; nothing at the end of input or when a stop cut the
// read short (AtPrompt::came() then says so).
std::optional<std::string> ask_line(Terminal& term, std::ostream& out, std::string_view prompt,
                                    std::string_view fallback);
// The same, the end of input counting as an empty answer; raises
// Interrupted when a stop cut the read short.
std::string ask(Terminal& term, std::ostream& out, std::string_view prompt, std::string_view fallback);

// "label: " (the label followed by `hidden_note` when the input is hidden)
// and one line typed without echo, or visible where the console cannot hide
// it, taken as typed; a line end follows hidden input. Nothing at the end of
// input or when a stop cut the read short; echo is switched back on in every
// case.
std::optional<std::string> read_secret(Terminal& term, std::ostream& out, std::string_view label,
                                       std::string_view hidden_note = {});

// "SSH 密码" and "（输入时不显示）" in the current language.
std::string password_label();
std::string hidden_note();

// The SSH password when no option gave it: at a terminal asked as
// "SSH 密码（输入时不显示）: " (read_secret); from a pipe or a file, its first
// line, unasked, so a script never has to put it in the process list.
std::optional<std::string> read_password(Terminal& term, std::ostream& out);

}  // namespace klimora::common
