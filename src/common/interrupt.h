// Ctrl-C (and every other request to stop: SIGTERM, the console window
// closed on Windows) in the command-line programs. At a prompt it cuts the
// read short and the prompt ends the run as cancelled; while the processor's
// files are being written it waits until the transaction has finished or put
// everything back, so a stop never leaves a half-written set; anywhere else
// it ends the program at once with "aborted" (common.aborted) and status 130.
//
// It never ends the program while a HoldInterrupts lives.
#pragma once

#include <string>

namespace klimora::common {

inline constexpr int INTERRUPTED_STATUS = 130;
// "\n已中止。\n" in the current language: what a run that stops prints.
std::string aborted_text();

// Installs the handler for every request to stop. The text it prints is
// rendered here, and printed in the program's language of the moment.
void install_interrupt_handler();

// While one lives, an interrupt only cuts the current read short; `came()`
// says whether one did.
class AtPrompt {
 public:
  AtPrompt();
  ~AtPrompt();
  AtPrompt(const AtPrompt&) = delete;
  AtPrompt& operator=(const AtPrompt&) = delete;
  static bool came();
};

// While one lives, an interrupt only asks the work under way to stop (a
// long read that keeps what it has); `asked()` says whether one came.
class StopRequests {
 public:
  StopRequests();
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;
  static bool asked();
};

// While one lives, an interrupt is held back; `pending()` says whether one came.
class HoldInterrupts {
 public:
  HoldInterrupts();
  ~HoldInterrupts();
  HoldInterrupts(const HoldInterrupts&) = delete;
  HoldInterrupts& operator=(const HoldInterrupts&) = delete;
  static bool pending();
};

// Raised after a held-back interrupt once the files are whole again, or by a
// prompt an interrupt cut short.
struct Interrupted {};

}  // namespace klimora::common
