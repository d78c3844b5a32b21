// Stop requests on POSIX systems: signals.
#include <signal.h>

#include <atomic>

#include "common/stop_signals.h"

namespace klimora::common {

namespace {

// The handlers are stored in atomics, so a signal handler reads a pointer that is either null or
// fully written.
std::atomic<StopHandler> g_interrupt{nullptr};
std::atomic<StopHandler> g_stop{nullptr};

void run_interrupt(int) {
  if (StopHandler h = g_interrupt.load()) h();
}
void run_stop(int) {
  if (StopHandler h = g_stop.load()) h();
}

// No SA_RESTART: a read at a prompt returns when the signal comes.
void install(int sig, void (*fn)(int)) {
  // sa_mask is empty, so while a handler runs only its own signal is blocked.
  struct sigaction sa {};
  sa.sa_handler = fn;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(sig, &sa, nullptr);
}

sigset_t interrupt_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void on_interrupt(StopHandler handler) {
  g_interrupt.store(handler);
  install(SIGINT, run_interrupt);
}

void on_stop_request(StopHandler handler) {
  g_stop.store(handler);
  // SIGINT is installed again with run_stop, so the later of on_interrupt and on_stop_request
  // decides what Ctrl+C runs.
  install(SIGINT, run_stop);
  install(SIGTERM, run_stop);
  // A write to a closed pipe then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
}

bool stop_handler_may_wait() { return false; }

void hold_interrupts() {
  const sigset_t set = interrupt_set();
  // sigprocmask blocks the signals for the calling thread; while blocked they stay pending.
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

bool release_interrupts() {
  const sigset_t set = interrupt_set();
  sigset_t waiting;
  if (sigpending(&waiting) == 0 && (sigismember(&waiting, SIGINT) == 1 || sigismember(&waiting, SIGTERM) == 1)) {
    // A signal still pending when its action becomes SIG_IGN is discarded, so unblocking does not
    // deliver it, and the saved handlers are restored afterwards.
    struct sigaction ignore {}, previous_int {}, previous_term {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &previous_int);  // discards the pending ones
    sigaction(SIGTERM, &ignore, &previous_term);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    sigaction(SIGINT, &previous_int, nullptr);
    sigaction(SIGTERM, &previous_term, nullptr);
    return true;
  }
  // Nothing came during the hold: unblocking lets later signals reach the handlers as usual.
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  return false;
}

}  // namespace klimora::common
