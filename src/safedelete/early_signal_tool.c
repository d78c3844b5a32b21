/* A program linked with a library whose constructor installed signal
 * handlers before the preloaded layer started (early_handlers_tool.c).
 * The handlers delete a lock file while the main loop allocates: under the
 * layer it must neither crash nor hang, it must still be told its own
 * handler, and a deletion after the handlers must still reach the layer.
 *   EARLY_MODE=sigaction|sigset EARLY_LOCK=LOCK safedelete_early_signal_tool SIGNALS AT_END
 * Prints "handled N" and exits 0; exits 2 when a check fails. */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

extern volatile sig_atomic_t early_handled;
void early_handler(int sig);

static int fail(const char* why) {
  printf("%s\n", why);
  return 2;
}

int main(int argc, char** argv) {
  const char* lock_path = getenv("EARLY_LOCK");
  if (argc != 3 || lock_path == NULL) return fail("usage: EARLY_LOCK=LOCK SIGNALS AT_END");
  const int wanted = atoi(argv[1]);
  struct sigaction seen;
  if (sigaction(SIGALRM, NULL, &seen) != 0 || seen.sa_handler != early_handler || (seen.sa_flags & SA_SIGINFO) != 0) {
    return fail("SIGALRM handler not reported back");
  }
  struct itimerval every = {{0, 100}, {0, 100}};
  setitimer(ITIMER_REAL, &every, NULL);
  setitimer(ITIMER_PROF, &every, NULL);
  void* blocks[64] = {0};
  unsigned round = 0;
  while (early_handled < wanted) {
    for (int i = 0; i < 64; ++i) {
      free(blocks[i]);
      blocks[i] = malloc(16 + ((round * 7919u + (unsigned)i * 104729u) % 4096));
      if (blocks[i] != NULL) memset(blocks[i], i, 16);
    }
    if (access(lock_path, F_OK) != 0) {
      const int fd = open(lock_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) close(fd);
    }
    ++round;
  }
  struct itimerval off = {{0, 0}, {0, 0}};
  setitimer(ITIMER_REAL, &off, NULL);
  setitimer(ITIMER_PROF, &off, NULL);
  for (int i = 0; i < 64; ++i) free(blocks[i]);
  if (unlink(argv[2]) != 0) return fail("unlink at the end");
  printf("handled %d\n", (int)early_handled);
  return 0;
}
