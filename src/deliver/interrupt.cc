#include "deliver/interrupt.h"

#include <atomic>
#include <cstdlib>

#include "common/platform.h"

namespace klimora::deliver {

namespace {

std::atomic<int> g_prompt{0};
std::atomic<int> g_hold{0};
std::atomic<bool> g_pending{false};

void on_interrupt() {
  if (g_prompt.load() > 0) {
    common::cut_console_read();  // the prompt's read ends, even one not yet begun
    return;
  }
  if (g_hold.load() > 0) {
    g_pending.store(true);
    return;
  }
  common::write_stdout(ABORTED_TEXT);
  std::_Exit(INTERRUPTED_STATUS);
}

}  // namespace

void install_interrupt_handler() { common::on_interrupt(on_interrupt); }

AtPrompt::AtPrompt() {
  common::begin_console_prompt();
  ++g_prompt;
}
AtPrompt::~AtPrompt() { --g_prompt; }

// The interrupt is held back while held, so no system call of the
// transaction is cut short by it; one that came is taken off as pending when
// the hold ends.
HoldInterrupts::HoldInterrupts() {
  g_pending.store(false);
  ++g_hold;
  common::hold_interrupts();
}

HoldInterrupts::~HoldInterrupts() {
  if (common::release_interrupts()) g_pending.store(true);
  --g_hold;
}
bool HoldInterrupts::pending() { return g_pending.load(); }

}  // namespace klimora::deliver
