/*
 * Tests read_password against a console whose single read gives " secret \r", ends the input or
 * throws, and which can pose as a pipe or refuse to hide echo. Each case checks the returned
 * value, the exact prompt text written, that echo is on once the call is over, and whether echo
 * was on while the line was read, so every way out of a hidden read is covered.
 */
#include "common/prompt.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

namespace klimora::common {
namespace {

// A console whose one read gives a line, ends, or fails.
class ScriptedTerminal : public Terminal {
 public:
  enum class Read { Line, End, Fails };
  ScriptedTerminal(bool tty, bool can_hide, Read read) : tty_(tty), can_hide_(can_hide), read_(read) {}
  bool is_terminal() override { return tty_; }
  std::optional<std::string> read_line() override {
    // Echo is recorded at the moment of reading, so a case can tell whether the hidden read really
    // ran with echo off.
    echo_while_reading = echo;
    if (read_ == Read::Fails) throw std::runtime_error("console gone");
    if (read_ == Read::End) return std::nullopt;
    // The spaces and the carriage return show that only the line end is stripped and the rest is
    // kept as typed.
    return std::string(" secret \r");
  }
  bool set_echo(bool on) override {
    // A console that cannot hide leaves echo as it is and reports false, so read_password must
    // fall back to a visible read.
    if (can_hide_) echo = on;
    return can_hide_;
  }
  bool echo = true, echo_while_reading = true;

 private:
  bool tty_, can_hide_;
  Read read_;
};

// Whatever ends the read, echo is on again afterwards; the secret is taken
// as typed (only the line end goes) and never shown.
TEST(ReadPassword, EchoComesBackOnEveryPath) {
  using R = ScriptedTerminal::Read;
  struct Case {
    const char* what;
    bool tty, can_hide;
    R read;
    std::optional<std::string> typed;
    std::string shown;
  } cases[] = {
      {"typed", true, true, R::Line, " secret ", "SSH 密码（输入时不显示）: \n"},
      {"end of input", true, true, R::End, std::nullopt, "SSH 密码（输入时不显示）: \n"},
      {"console that cannot hide", true, false, R::Line, " secret ", "SSH 密码: "},
      {"piped", false, true, R::Line, " secret ", ""},
      {"read fails", true, true, R::Fails, std::nullopt, "SSH 密码（输入时不显示）: "},
  };
  for (const auto& c : cases) {
    ScriptedTerminal term(c.tty, c.can_hide, c.read);
    std::ostringstream out;
    try {
      EXPECT_EQ(read_password(term, out), c.typed) << c.what;
      // For the failing case this line is reached only if the throw did not escape read_password,
      // which the case forbids.
      EXPECT_NE(c.read, R::Fails) << c.what;
    } catch (const std::runtime_error&) {
      EXPECT_EQ(c.read, R::Fails) << c.what;
    }
    EXPECT_TRUE(term.echo) << c.what;
    // Echo is off during the read only at a terminal that can hide: piped input is read unasked
    // and a console that cannot hide stays visible.
    EXPECT_EQ(term.echo_while_reading, !(c.tty && c.can_hide)) << c.what;
    // "read fails" ends without a line break, because the line end after hidden input follows only
    // a read that returned.
    EXPECT_EQ(out.str(), c.shown) << c.what;
  }
}

}  // namespace
}  // namespace klimora::common
