// The trampoline for the program's signal handlers. sigaction(2) and the
// older signal(3) family are replaced: a handler of the program is
// remembered per signal and the trampoline is installed in its place, with
// the program's mask and flags (SA_SIGINFO added so that the trampoline gets
// everything a handler can be given). Asked for the current handler, the
// program gets its own back. A handler left by longjmp ends the mark too.
// While the layer is inactive every call goes straight to the C library.
#include "safedelete/signal_guard.h"

#include <dlfcn.h>
#include <setjmp.h>
#include <signal.h>

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "safedelete/layer.h"

#if defined(__APPLE__)
// macOS: the handlers are not wrapped (the interposing table has no entry
// for them), so no call counts as coming from a handler.
namespace klimora::safedelete {
namespace {
thread_local int g_layer_depth = 0;
}  // namespace
bool in_signal_handler() { return false; }
void wrap_installed_handlers() {}
LayerEntry::LayerEntry() { ++g_layer_depth; }
LayerEntry::~LayerEntry() { --g_layer_depth; }
bool LayerEntry::active() { return g_layer_depth > 0; }
}  // namespace klimora::safedelete
#else

namespace klimora::safedelete {
namespace {

// Initial-exec: reading it never allocates, not even in a new thread.
__attribute__((tls_model("initial-exec"))) thread_local int g_handler_depth = 0;
__attribute__((tls_model("initial-exec"))) thread_local int g_layer_depth = 0;

struct Slot {
  std::atomic<std::uintptr_t> handler{0};
  std::atomic<int> flags{0};
};
Slot g_slots[NSIG];

using SigactionFn = int (*)(int, const struct sigaction*, struct sigaction*);
using SignalFn = sighandler_t (*)(int, sighandler_t);
using SigsetFn = sighandler_t (*)(int, sighandler_t);
using LongjmpFn = void (*)(jmp_buf, int);
using SiglongjmpFn = void (*)(sigjmp_buf, int);

struct SignalNatives {
  SigactionFn sigaction = nullptr;
  SignalFn signal = nullptr;
  SignalFn bsd_signal = nullptr;
  SignalFn sysv_signal = nullptr;
  SigsetFn sigset = nullptr;
  LongjmpFn longjmp = nullptr;
  LongjmpFn underscore_longjmp = nullptr;
  SiglongjmpFn siglongjmp = nullptr;
  LongjmpFn longjmp_chk = nullptr;
};

// Looked up at load time, never from inside a handler.
const SignalNatives& natives() {
  static const SignalNatives n = [] {
    SignalNatives s;
    s.sigaction = reinterpret_cast<SigactionFn>(::dlsym(RTLD_NEXT, "sigaction"));
    s.signal = reinterpret_cast<SignalFn>(::dlsym(RTLD_NEXT, "signal"));
    s.bsd_signal = reinterpret_cast<SignalFn>(::dlsym(RTLD_NEXT, "bsd_signal"));
    s.sysv_signal = reinterpret_cast<SignalFn>(::dlsym(RTLD_NEXT, "sysv_signal"));
    s.sigset = reinterpret_cast<SigsetFn>(::dlsym(RTLD_NEXT, "sigset"));
    s.longjmp = reinterpret_cast<LongjmpFn>(::dlsym(RTLD_NEXT, "longjmp"));
    s.underscore_longjmp = reinterpret_cast<LongjmpFn>(::dlsym(RTLD_NEXT, "_longjmp"));
    s.siglongjmp = reinterpret_cast<SiglongjmpFn>(::dlsym(RTLD_NEXT, "siglongjmp"));
    s.longjmp_chk = reinterpret_cast<LongjmpFn>(::dlsym(RTLD_NEXT, "__longjmp_chk"));
    return s;
  }();
  return n;
}

__attribute__((constructor)) void look_up_early() { natives(); }

bool is_program_handler(std::uintptr_t h) {
  return h != reinterpret_cast<std::uintptr_t>(SIG_DFL) && h != reinterpret_cast<std::uintptr_t>(SIG_IGN) &&
         h != reinterpret_cast<std::uintptr_t>(SIG_ERR) && h != 0;
}

std::uintptr_t handler_of(const struct sigaction& act) {
  return (act.sa_flags & SA_SIGINFO) != 0 ? reinterpret_cast<std::uintptr_t>(act.sa_sigaction)
                                          : reinterpret_cast<std::uintptr_t>(act.sa_handler);
}

void trampoline(int sig, siginfo_t* info, void* context) {
  ++g_handler_depth;
  const std::uintptr_t h = g_slots[sig].handler.load(std::memory_order_acquire);
  const int flags = g_slots[sig].flags.load(std::memory_order_acquire);
  if (is_program_handler(h)) {
    if ((flags & SA_SIGINFO) != 0) {
      reinterpret_cast<void (*)(int, siginfo_t*, void*)>(h)(sig, info, context);
    } else {
      reinterpret_cast<void (*)(int)>(h)(sig);
    }
  }
  if (g_handler_depth > 0) --g_handler_depth;
}

int wrapped_sigaction(int sig, const struct sigaction* act, struct sigaction* old) {
  const SigactionFn native = natives().sigaction;
  if (native == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  if (active_layer() == nullptr || sig <= 0 || sig >= NSIG) return native(sig, act, old);
  Slot& slot = g_slots[sig];
  const std::uintptr_t prev_handler = slot.handler.load();
  const int prev_flags = slot.flags.load();
  struct sigaction installed{};
  const struct sigaction* use = act;
  const bool wrap = act != nullptr && is_program_handler(handler_of(*act));
  if (wrap) {
    installed = *act;
    installed.sa_flags |= SA_SIGINFO;
    installed.sa_sigaction = trampoline;
    use = &installed;
    // Known before the trampoline can run for it.
    slot.flags.store(act->sa_flags, std::memory_order_release);
    slot.handler.store(handler_of(*act), std::memory_order_release);
  }
  struct sigaction got{};
  if (native(sig, use, &got) != 0) {
    if (wrap) {
      slot.handler.store(prev_handler);
      slot.flags.store(prev_flags);
    }
    return -1;
  }
  if (old != nullptr) {
    if ((got.sa_flags & SA_SIGINFO) != 0 && got.sa_sigaction == trampoline) {
      got.sa_flags = prev_flags;
      if ((prev_flags & SA_SIGINFO) != 0) {
        got.sa_sigaction = reinterpret_cast<void (*)(int, siginfo_t*, void*)>(prev_handler);
      } else {
        got.sa_handler = reinterpret_cast<sighandler_t>(prev_handler);
      }
    }
    *old = got;
  }
  return 0;
}

sighandler_t wrapped_signal(int sig, sighandler_t handler, int flags, bool mask_self, SignalFn native) {
  if (active_layer() == nullptr && native != nullptr) return native(sig, handler);
  struct sigaction act{}, old{};
  act.sa_handler = handler;
  sigemptyset(&act.sa_mask);
  if (mask_self && sig > 0 && sig < NSIG) sigaddset(&act.sa_mask, sig);
  act.sa_flags = flags;
  if (wrapped_sigaction(sig, &act, &old) != 0) return SIG_ERR;
  return old.sa_handler;
}

// System V sigset(3): a handler with nothing else blocked, the signal
// unblocked; SIG_HOLD blocks it. It answers SIG_HOLD when the signal was
// blocked, else the previous handler.
sighandler_t wrapped_sigset(int sig, sighandler_t disposition) {
  const SigsetFn native = natives().sigset;
  if ((active_layer() == nullptr || disposition == SIG_HOLD) && native != nullptr) return native(sig, disposition);
  if (sig <= 0 || sig >= NSIG) {
    errno = EINVAL;
    return SIG_ERR;
  }
  sigset_t one, was;
  sigemptyset(&one);
  sigaddset(&one, sig);
  if (::pthread_sigmask(SIG_BLOCK, nullptr, &was) != 0) return SIG_ERR;
  struct sigaction act{}, old{};
  act.sa_handler = disposition;
  sigemptyset(&act.sa_mask);
  if (wrapped_sigaction(sig, &act, &old) != 0) return SIG_ERR;
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  return sigismember(&was, sig) == 1 ? SIG_HOLD : old.sa_handler;
}

inline void leave_handlers() {
  if (g_handler_depth != 0) g_handler_depth = 0;
  if (g_layer_depth != 0) g_layer_depth = 0;
}

}  // namespace

bool in_signal_handler() { return g_handler_depth > 0; }

void wrap_installed_handlers() {
  const SigactionFn native = natives().sigaction;
  if (native == nullptr) return;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction current{};
    if (native(sig, nullptr, &current) != 0) continue;
    const std::uintptr_t h = handler_of(current);
    if (!is_program_handler(h) || h == reinterpret_cast<std::uintptr_t>(trampoline)) continue;
    // Installed again through the wrapper, with the program's mask and flags.
    wrapped_sigaction(sig, &current, nullptr);
  }
}

LayerEntry::LayerEntry() { ++g_layer_depth; }
LayerEntry::~LayerEntry() {
  if (g_layer_depth > 0) --g_layer_depth;
}
bool LayerEntry::active() { return g_layer_depth > 0; }

}  // namespace klimora::safedelete

namespace ksg = klimora::safedelete;

extern "C" {

int sigaction(int sig, const struct sigaction* act, struct sigaction* old) noexcept {
  return ksg::wrapped_sigaction(sig, act, old);
}

// BSD semantics, as the C library gives them: restarted calls, the signal
// blocked while its handler runs.
sighandler_t signal(int sig, sighandler_t handler) noexcept {
  return ksg::wrapped_signal(sig, handler, SA_RESTART, true, ksg::natives().signal);
}

sighandler_t bsd_signal(int sig, sighandler_t handler) noexcept {
  return ksg::wrapped_signal(sig, handler, SA_RESTART, true, ksg::natives().bsd_signal);
}

sighandler_t sigset(int sig, sighandler_t disposition) noexcept { return ksg::wrapped_sigset(sig, disposition); }

// System V semantics: one delivery, then the default again.
sighandler_t sysv_signal(int sig, sighandler_t handler) noexcept {
  return ksg::wrapped_signal(sig, handler, SA_RESETHAND | SA_NODEFER, false, ksg::natives().sysv_signal);
}

[[noreturn]] void longjmp(jmp_buf env, int value) noexcept {
  ksg::leave_handlers();
  ksg::natives().longjmp(env, value);
  __builtin_unreachable();
}

[[noreturn]] void _longjmp(jmp_buf env, int value) noexcept {
  ksg::leave_handlers();
  ksg::natives().underscore_longjmp(env, value);
  __builtin_unreachable();
}

[[noreturn]] void siglongjmp(sigjmp_buf env, int value) noexcept {
  ksg::leave_handlers();
  ksg::natives().siglongjmp(env, value);
  __builtin_unreachable();
}

[[noreturn]] void __longjmp_chk(jmp_buf env, int value) noexcept {
  ksg::leave_handlers();
  ksg::natives().longjmp_chk(env, value);
  __builtin_unreachable();
}

}  // extern "C"
#endif
