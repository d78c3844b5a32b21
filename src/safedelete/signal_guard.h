// Knows when the calling thread runs one of the program's signal handlers.
// The program's handlers are installed through a trampoline that marks the
// thread for the handler's duration; the layer's replaced deletions then go
// straight to the system, since the layer's own work allocates and locks,
// which no signal handler may do. It never changes which handler runs or
// what the program reads back about its handlers.
#pragma once

namespace klimora::safedelete {

// True while the thread runs a signal handler of the program (until the
// handler returns or leaves by longjmp).
bool in_signal_handler();

}  // namespace klimora::safedelete
