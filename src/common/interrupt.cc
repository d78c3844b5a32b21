#include "common/interrupt.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/console.h"
#include "common/message.h"
#include "common/stop_signals.h"

namespace klimora::common {

namespace {

std::atomic<int> g_prompt{0};
std::atomic<bool> g_prompt_cut{false};
std::atomic<int> g_hold{0};
std::atomic<bool> g_pending{false};
std::atomic<int> g_stop_requests{0};
std::atomic<bool> g_stop_asked{false};
// Rendered in both languages before the handler is installed: the handler
// only picks one (the program's language may be chosen after the install).
std::string g_aborted[2];

void on_stop() {
  if (g_prompt.load() > 0) {
    g_prompt_cut.store(true);
    cut_console_read();  // the prompt's read ends, even one not yet begun
    return;
  }
  if (g_stop_requests.load() > 0 && g_hold.load() == 0) {
    g_stop_asked.store(true);
    return;
  }
  if (g_hold.load() > 0) {
    g_pending.store(true);
    // Where the handler runs on a thread of its own, the system may end the
    // process soon after it returns: it waits for the transaction to finish.
    if (stop_handler_may_wait())
      while (g_hold.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return;
  }
  write_stdout(g_aborted[current_lang() == Lang::en ? 1 : 0].c_str());
  std::_Exit(INTERRUPTED_STATUS);
}

}  // namespace

std::string aborted_text() { return "\n" + Message("common.aborted").text() + "\n"; }

void install_interrupt_handler() {
  g_aborted[0] = "\n" + Message("common.aborted").render(Lang::zh) + "\n";
  g_aborted[1] = "\n" + Message("common.aborted").render(Lang::en) + "\n";
  on_stop_request(on_stop);
}

AtPrompt::AtPrompt() {
  g_prompt_cut.store(false);
  begin_console_prompt();
  ++g_prompt;
}
AtPrompt::~AtPrompt() { --g_prompt; }
bool AtPrompt::came() { return g_prompt_cut.load(); }

StopRequests::StopRequests() {
  g_stop_asked.store(false);
  ++g_stop_requests;
}
StopRequests::~StopRequests() { --g_stop_requests; }
bool StopRequests::asked() { return g_stop_asked.load(); }

// The interrupt is held back while held, so no system call of the
// transaction is cut short by it; one that came is taken off as pending when
// the hold ends.
HoldInterrupts::HoldInterrupts() {
  g_pending.store(false);
  ++g_hold;
  hold_interrupts();
}

HoldInterrupts::~HoldInterrupts() {
  if (release_interrupts()) g_pending.store(true);
  --g_hold;
}
bool HoldInterrupts::pending() { return g_pending.load(); }

}  // namespace klimora::common
