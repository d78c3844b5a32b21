// Stop requests on Windows: the console's control events.
#include <windows.h>

#include <atomic>
#include <mutex>

#include "common/stop_signals.h"

namespace klimora::common {

namespace {

std::atomic<StopHandler> g_interrupt{nullptr};
std::atomic<StopHandler> g_stop{nullptr};

// Runs on a thread the system starts for the event.
BOOL WINAPI on_console_event(DWORD event) {
  if (event == CTRL_C_EVENT) {
    if (StopHandler h = g_interrupt.load()) {
      h();
      return TRUE;
    }
  }
  StopHandler h = g_stop.load();
  if (h == nullptr) return FALSE;
  h();
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // The system ends the process as soon as this returns: give main the
    // few seconds Windows allows to close the link and stop the server.
    Sleep(4500);
  }
  return TRUE;
}

void install_console_handler() {
  static std::once_flag installed;
  std::call_once(installed, [] { SetConsoleCtrlHandler(on_console_event, TRUE); });
}

}  // namespace

void on_interrupt(StopHandler handler) {
  g_interrupt.store(handler);
  install_console_handler();
}

void on_stop_request(StopHandler handler) {
  g_stop.store(handler);
  install_console_handler();
}

bool stop_handler_may_wait() { return true; }

void hold_interrupts() {}
bool release_interrupts() { return false; }

}  // namespace klimora::common
