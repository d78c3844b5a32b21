/*
 * Binds the Terminal and Clock seams to standard input and the local clock. Each method is a
 * direct call into the common platform helpers.
 */
#include "climate_bulk_add/console_terminal.h"

#include <ctime>

#include "common/local_time.h"
#include "common/platform.h"

namespace klimora::climate_bulk_add {

bool ConsoleTerminal::is_terminal() { return common::stdin_is_terminal(); }

std::optional<std::string> ConsoleTerminal::read_line() { return common::read_console_line(); }

bool ConsoleTerminal::set_echo(bool on) { return common::set_stdin_echo(on); }

// The stamp uses the shared common::STAMP_FORMAT.
std::string LocalClock::local_stamp() { return common::local_time_now(common::STAMP_FORMAT); }

}  // namespace klimora::climate_bulk_add
