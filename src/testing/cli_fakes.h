// The command lines' terminal and clock as their tests drive them: typed
// lines served in order, echo that can or cannot be switched off, and a
// clock that always reads the same local time. Test-only; never linked into
// a program.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "climate_bulk_add/bulk_cli.h"
#include "common/prompt.h"

namespace klimora::climate_bulk_add::testing {

class FakeTerminal : public common::Terminal {
 public:
  FakeTerminal() = default;
  explicit FakeTerminal(std::deque<std::string> typed, bool is_tty = true) : tty(is_tty), lines(std::move(typed)) {}
  bool is_terminal() override { return tty; }
  std::optional<std::string> read_line() override {
    if (lines.empty()) return std::nullopt;
    std::string l = std::move(lines.front());
    lines.pop_front();
    return l;
  }
  bool set_echo(bool on) override {
    if (can_hide) echo = on;
    return can_hide;
  }
  bool tty = false, can_hide = true, echo = true;
  std::deque<std::string> lines;
};

class FixedClock : public Clock {
 public:
  explicit FixedClock(std::string stamp) : stamp_(std::move(stamp)) {}
  std::string local_stamp() override { return stamp_; }

 private:
  std::string stamp_;
};

}  // namespace klimora::climate_bulk_add::testing
