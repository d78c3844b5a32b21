/*
 * Asks the operator for lines and passwords through a Terminal, whose ConsoleTerminal form hands
 * each call to the platform's console functions. ask_line prints the prompt, with any fallback in
 * brackets, and reads one trimmed line. ask throws Interrupted when no line comes and
 * AtPrompt::came() reports true. read_secret turns echo off through HiddenInput, which turns it
 * back on however the read ends; read_password uses it only at a terminal. Every read happens
 * while an AtPrompt is alive.
 */
#include "common/prompt.h"

#include "common/interrupt.h"
#include "common/console.h"
#include "common/text.h"

namespace klimora::common {

bool ConsoleTerminal::is_terminal() { return stdin_is_terminal(); }

std::optional<std::string> ConsoleTerminal::read_line() { return read_console_line(); }

bool ConsoleTerminal::set_echo(bool on) { return set_stdin_echo(on); }

std::optional<std::string> ask_line(Terminal& term, std::ostream& out, std::string_view prompt,
                                    std::string_view fallback) {
  AtPrompt at_prompt;
  out << prompt;
  if (!fallback.empty()) out << " [" << fallback << "]";
  out << ": " << std::flush;
  std::optional<std::string> line = term.read_line();
  if (!line) return std::nullopt;
  std::string answer = trim(*line);
  // An answer of only spaces counts as empty: "  " with fallback "8080" yields "8080".
  return answer.empty() ? std::string(fallback) : answer;
}

std::string ask(Terminal& term, std::ostream& out, std::string_view prompt, std::string_view fallback) {
  std::optional<std::string> answer = ask_line(term, out, prompt, fallback);
  // A missing line with no stop behind it, such as the end of the input, gives the fallback
  // instead of throwing.
  if (!answer && AtPrompt::came()) throw Interrupted{};
  return answer.value_or(std::string(fallback));
}

namespace {

// Taken as typed: only a line end's carriage return goes.
std::optional<std::string> without_cr(std::optional<std::string> line) {
  if (line && !line->empty() && line->back() == '\r') line->pop_back();
  return line;
}

// Echo off for one read; back on when the read ends, however it ends.
class HiddenInput {
 public:
  // hidden_ records whether echo was really turned off, so the destructor turns it back on only
  // then.
  explicit HiddenInput(Terminal& term) : term_(term), hidden_(term.set_echo(false)) {}
  ~HiddenInput() {
    if (hidden_) term_.set_echo(true);
  }
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;
  bool hidden() const { return hidden_; }

 private:
  Terminal& term_;
  bool hidden_;
};

}  // namespace

std::optional<std::string> read_secret(Terminal& term, std::ostream& out, std::string_view label,
                                       std::string_view hidden_note) {
  AtPrompt at_prompt;  // outlives the hidden input: a stop meanwhile only cuts the read
  std::optional<std::string> line;
  bool hidden = false;
  {
    HiddenInput input(term);
    hidden = input.hidden();
    out << label << (hidden ? hidden_note : std::string_view()) << ": " << std::flush;
    line = term.read_line();
  }
  if (hidden) out << "\n" << std::flush;  // the line end the operator typed was not shown
  return without_cr(std::move(line));
}

std::optional<std::string> read_password(Terminal& term, std::ostream& out) {
  // Input that is not a terminal gets no prompt and no echo change, and its line is returned as
  // read.
  if (!term.is_terminal()) {
    AtPrompt at_prompt;
    return without_cr(term.read_line());
  }
  return read_secret(term, out, password_label(), hidden_note());
}

std::string password_label() { return Message("common.password_label").text(); }
std::string hidden_note() { return Message("common.hidden_note").text(); }

}  // namespace klimora::common
