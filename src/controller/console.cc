/*
 * Runs commands on the processor's console, each over its own exec channel opened from a
 * Transport. ssh_line collects one command's output until the wait elapses or reading stops.
 * reboot sends the command, sleeps the dwell, and reads a single answer; issue_reboot wraps it and
 * then closes the transport. Output is turned into UTF-8 by latin1_without_cr, and parse_uptime
 * pulls seconds out of an uptime answer.
 */
#include "controller/console.h"

#include <algorithm>
#include <sstream>

#include "common/text.h"
#include "controller/link_error.h"

namespace klimora::controller {

std::string latin1_without_cr(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    if (b == '\r') continue;
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      // A byte from 0x80 to 0xFF becomes a two-byte UTF-8 sequence: 0xE9 gives 0xC0|3 = 0xC3 and
      // 0x80|0x29 = 0xA9.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

std::string ssh_line(Transport& transport, std::string_view command, double wait, Clock& clock) {
  std::unique_ptr<ExecChannel> ch;
  try {
    ch = transport.open_exec();
    // The read time-out is longer than the collection window: 8 s + 4 s = 12000 ms. A blocking
    // read can therefore outlast the window, but it still ends.
    ch->set_read_timeout(static_cast<int>((wait + SSH_LINE_EXTRA_WAIT_S) * 1000));
    ch->exec(std::string(command) + "\n");
    double sent = clock.now();
    std::string collected;
    // The window counts from after exec. A read that starts inside the window is kept even if it
    // returns after the window has passed.
    while (clock.now() - sent < wait) {
      std::string chunk;
      try {
        chunk = ch->read(SSH_LINE_READ_SIZE);
      } catch (const std::exception&) {
        break;  // a failed read, a time-out included, ends the collection
      }
      // An empty chunk means the output has ended.
      if (chunk.empty()) break;
      collected += chunk;
    }
    ch->close();
    return latin1_without_cr(collected);
  } catch (...) {
    if (ch) ch->close();
    return {};
  }
}

std::string reboot(Transport& transport, double dwell, Clock& clock) {
  // open_exec is outside the try block: if it fails, there is no channel to close and the
  // LinkError propagates.
  auto ch = transport.open_exec();
  try {
    ch->set_read_timeout(REBOOT_READ_TIMEOUT_MS);
    ch->exec(REBOOT_COMMAND);
  } catch (...) {
    ch->close();
    throw;
  }
  // Closing the channel sooner makes the console drop the command.
  clock.sleep(dwell);
  std::string answer;
  try {
    // Read failures are swallowed because the command was already sent; an empty answer still
    // counts as a reboot.
    answer = ch->read(REBOOT_READ_SIZE);
  } catch (...) {
  }
  ch->close();
  return latin1_without_cr(answer);
}

bool issue_reboot(Transport& transport, Clock& clock) {
  bool sent = false;
  try {
    reboot(transport, REBOOT_DWELL_S, clock);
    sent = true;
  } catch (...) {
    sent = false;
  }
  // The transport is closed whether or not the reboot was sent.
  transport.close();
  return sent;
}

int64_t parse_uptime(std::string_view text) {
  std::string s(text);
  // Commas become spaces so that "00:01:35.42," splits off as its own token.
  std::replace(s.begin(), s.end(), ',', ' ');
  std::istringstream in(s);
  for (std::string tok; in >> tok;) {
    // Fractions are cut off: "00:01:35.42" becomes "00:01:35".
    tok = tok.substr(0, tok.find('.'));
    if (std::count(tok.begin(), tok.end(), ':') != 2) continue;
    auto a = tok.find(':'), b = tok.find(':', a + 1);
    std::string h = tok.substr(0, a), m = tok.substr(a + 1, b - a - 1), sec = tok.substr(b + 1);
    // Tokens such as "12:34" (one colon) or "1:a:3" (a non-digit) are skipped. For example,
    // "00:01:35" gives 0*3600 + 1*60 + 35 = 95.
    if (!common::all_digits(h) || !common::all_digits(m) || !common::all_digits(sec)) continue;
    try {
      return std::stoll(h) * 3600 + std::stoll(m) * 60 + std::stoll(sec);
    } catch (const std::exception&) {
      continue;
    }
  }
  return 0;
}

}  // namespace klimora::controller
