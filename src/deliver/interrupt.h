// Ctrl-C in the delivery wizard. At a prompt it cuts the read short (the
// prompt then ends the run as cancelled); while the processor's files are
// being replaced it waits until the transaction has finished, so an
// interrupt never leaves a half-written set; anywhere else it ends the
// program at once with "\n已中止。" and status 130.
#pragma once

namespace klimora::deliver {

inline constexpr int INTERRUPTED_STATUS = 130;
inline constexpr const char* ABORTED_TEXT = "\n已中止。\n";

// Installs the handler (Ctrl+C at the console).
void install_interrupt_handler();

// While one lives, an interrupt only cuts the current read short.
class AtPrompt {
 public:
  AtPrompt();
  ~AtPrompt();
  AtPrompt(const AtPrompt&) = delete;
  AtPrompt& operator=(const AtPrompt&) = delete;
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

// Raised after a held-back interrupt once the files are whole again.
struct Interrupted {};

}  // namespace klimora::deliver
