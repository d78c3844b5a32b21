#include "deliver/interrupt.h"

#include <atomic>
#include <cstring>

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

namespace klimora::deliver {

namespace {

std::atomic<int> g_prompt{0};
std::atomic<int> g_hold{0};
std::atomic<bool> g_pending{false};

#ifndef _WIN32
void on_interrupt(int) {
  if (g_prompt.load() > 0) return;  // the read returns cut short
  if (g_hold.load() > 0) {
    g_pending.store(true);
    return;
  }
  const ssize_t n = write(STDOUT_FILENO, ABORTED_TEXT, std::strlen(ABORTED_TEXT));
  (void)n;
  _exit(INTERRUPTED_STATUS);
}
#endif

}  // namespace

void install_interrupt_handler() {
#ifndef _WIN32
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: a read at a prompt returns
  sigaction(SIGINT, &sa, nullptr);
#endif
}

AtPrompt::AtPrompt() { ++g_prompt; }
AtPrompt::~AtPrompt() { --g_prompt; }

// The signal is blocked while held, so no system call of the transaction is
// cut short by it; a blocked one is taken off as pending when the hold ends.
HoldInterrupts::HoldInterrupts() {
  g_pending.store(false);
  ++g_hold;
#ifndef _WIN32
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
#endif
}

HoldInterrupts::~HoldInterrupts() {
#ifndef _WIN32
  sigset_t set, waiting;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  if (sigpending(&waiting) == 0 && sigismember(&waiting, SIGINT) == 1) {
    g_pending.store(true);
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &previous);  // discards the pending one
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    sigaction(SIGINT, &previous, nullptr);
  } else {
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
  }
#endif
  --g_hold;
}
bool HoldInterrupts::pending() { return g_pending.load(); }

}  // namespace klimora::deliver
