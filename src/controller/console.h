// The processor's text console: one command with its output (`ssh_line`) and
// the reboot exchange.
//
// Commands are sent exactly as given (the console is case-sensitive); nothing
// here retries a command, and `ssh_line` never raises.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "controller/transport.h"

namespace klimora::controller {

inline constexpr const char* REBOOT_COMMAND = "REBOOT";
inline constexpr const char* UPTIME_COMMAND = "UPTIME";
inline constexpr double SSH_LINE_WAIT_S = 8.0;
inline constexpr double SSH_LINE_EXTRA_WAIT_S = 4.0;
inline constexpr double REBOOT_DWELL_S = 2.5;
inline constexpr int REBOOT_READ_TIMEOUT_MS = 8000;
inline constexpr size_t SSH_LINE_READ_SIZE = 65535;
inline constexpr size_t REBOOT_READ_SIZE = 4096;

// Runs one command (sent with a line feed) and returns its output read as
// Latin-1 with carriage returns removed; the empty text on any failure.
std::string ssh_line(Transport& transport, std::string_view command, double wait = SSH_LINE_WAIT_S,
                     Clock& clock = system_clock());

// Sends "REBOOT", waits the dwell, reads what the console answered, closes the
// channel, and returns that answer (Latin-1, without carriage returns; empty
// when the console said nothing in time: the command still counts as sent).
// Raises LinkError when the channel cannot be opened or the command not sent.
// The link stays open.
std::string reboot(Transport& transport, double dwell = REBOOT_DWELL_S, Clock& clock = system_clock());

// The same exchange, every failure reported as false; closes the transport
// afterwards in every case.
bool issue_reboot(Transport& transport, Clock& clock = system_clock());

// Seconds of uptime in the console's "UPTIME" answer: the first h:m:s time
// (fractions cut off); 0 when there is none. Days are not counted.
int64_t parse_uptime(std::string_view text);

// Bytes read as Latin-1 (one character per byte), as UTF-8 text, without "\r".
std::string latin1_without_cr(std::string_view bytes);

}  // namespace klimora::controller
