/* A library whose constructor installs signal handlers that delete a lock
 * file, as a library loaded with a program does before a preloaded layer
 * starts: with sigaction(2) or with sigset(3), as EARLY_MODE says.
 * EARLY_LOCK names the lock file. Used by safedelete_early_signal_tool. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char* lock_path;
volatile sig_atomic_t early_handled;

void early_handler(int sig) {
  (void)sig;
  unlink(lock_path);
  ++early_handled;
}

__attribute__((constructor)) static void install_early_handlers(void) {
  lock_path = getenv("EARLY_LOCK");
  const char* mode = getenv("EARLY_MODE");
  if (lock_path == NULL || mode == NULL) return;
  if (strcmp(mode, "sigset") == 0) {
    /* Old programs still use it; the test means that. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    sigset(SIGALRM, early_handler);
    sigset(SIGPROF, early_handler);
#pragma GCC diagnostic pop
    return;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = early_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &sa, NULL);
  sigaction(SIGPROF, &sa, NULL);
}
