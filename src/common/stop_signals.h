// Requests to stop the program: Ctrl+C, Ctrl+Break, SIGTERM, the console
// window closed, and holding them back around a write that must finish.
// stop_signals_posix.cc and stop_signals_win.cc implement it; the build picks
// one. Never decides what a stop does; the handlers given here do.
#pragma once

namespace klimora::common {

// A handler runs in a signal handler (POSIX) or on the console's control
// thread (Windows): it may only set atomics, write_stdout/write_stderr,
// cut_console_read and std::_Exit.
using StopHandler = void (*)();

// Ctrl+C. A read at the console that it interrupts is cut short, not resumed.
void on_interrupt(StopHandler handler);
// Every request to stop: Ctrl+C, Ctrl+Break, SIGTERM, the console window
// closed. A reader that went away (a broken pipe) does not end the program.
void on_stop_request(StopHandler handler);

// Whether a stop handler runs on a thread of its own that may wait (the
// console's control thread on Windows, where the system ends the process
// once the handler returns from a closed window) rather than in a signal
// handler, which must return at once.
bool stop_handler_may_wait();

// Holds Ctrl+C and SIGTERM back so no system call is cut short by them; release_interrupts
// ends the hold and says whether one came meanwhile (it is then dropped, not
// delivered). Where the handler runs on a thread of its own, nothing is cut
// short and the handler itself sees the hold: release says false.
void hold_interrupts();
bool release_interrupts();

}  // namespace klimora::common
