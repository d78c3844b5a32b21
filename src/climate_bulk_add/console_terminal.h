// The real console and clock behind the front ends' Terminal and Clock seams.
#pragma once

#include <optional>
#include <string>

#include "climate_bulk_add/bulk_cli.h"

namespace klimora::climate_bulk_add {

// Standard input, line by line; echo switched through the console's modes.
// A read cut short by a signal counts as the end of input.
class ConsoleTerminal : public Terminal {
 public:
  bool is_terminal() override;
  std::optional<std::string> read_line() override;
  bool set_echo(bool on) override;
};

class LocalClock : public Clock {
 public:
  std::string local_stamp() override;
};

}  // namespace klimora::climate_bulk_add
