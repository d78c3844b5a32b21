/* A program whose signal handlers delete a lock file while its main loop
 * allocates: run under the file-safety layer, it must neither crash nor
 * hang. It also checks that the handlers it installed are the ones it is
 * told about, and that deletions outside a handler, also after a handler
 * left by siglongjmp, still reach the layer.
 *   safedelete_signal_tool LOCK SIGNALS AFTER_JUMP AT_END
 * Prints "handled N" and exits 0; exits 2 when a check fails. */
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

static const char* lock_path;
static volatile sig_atomic_t handled;
static sigjmp_buf jump_back;

static void on_alarm(int sig) {
  (void)sig;
  unlink(lock_path);
  ++handled;
}

static void on_prof(int sig, siginfo_t* info, void* context) {
  (void)sig, (void)info, (void)context;
  unlink(lock_path);
  ++handled;
}

static void on_usr2(int sig) {
  (void)sig;
  siglongjmp(jump_back, 1);
}

static int fail(const char* why) {
  printf("%s\n", why);
  return 2;
}

int main(int argc, char** argv) {
  if (argc != 5) return fail("usage: LOCK SIGNALS AFTER_JUMP AT_END");
  lock_path = argv[1];
  const int wanted = atoi(argv[2]);

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_alarm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (sigaction(SIGALRM, &sa, NULL) != 0) return fail("sigaction");
  struct sigaction seen;
  if (sigaction(SIGALRM, NULL, &seen) != 0 || seen.sa_handler != on_alarm || (seen.sa_flags & SA_SIGINFO) != 0) {
    return fail("SIGALRM handler not reported back");
  }
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = on_prof;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  if (sigaction(SIGPROF, &sa, NULL) != 0) return fail("sigaction");
  if (sigaction(SIGPROF, NULL, &seen) != 0 || seen.sa_sigaction != on_prof || (seen.sa_flags & SA_SIGINFO) == 0) {
    return fail("SIGPROF handler not reported back");
  }
  if (signal(SIGUSR2, on_usr2) != SIG_DFL || signal(SIGUSR2, on_usr2) != on_usr2) {
    return fail("SIGUSR2 handler not reported back");
  }

  struct itimerval every = {{0, 100}, {0, 100}};
  setitimer(ITIMER_REAL, &every, NULL);
  setitimer(ITIMER_PROF, &every, NULL);
  void* blocks[64] = {0};
  unsigned round = 0;
  while (handled < wanted) {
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

  if (sigsetjmp(jump_back, 1) == 0) {
    raise(SIGUSR2);
    return fail("siglongjmp did not return");
  }
  if (unlink(argv[3]) != 0) return fail("unlink after the jump");
  if (unlink(argv[4]) != 0) return fail("unlink at the end");
  printf("handled %d\n", (int)handled);
  return 0;
}
