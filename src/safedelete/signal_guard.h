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

// Wraps the handlers that were installed before the layer started (by the
// constructors of libraries that run before the layer's own): each one
// then marks the thread like those installed later. Runs once, at start-up.
void wrap_installed_handlers();

// Marks the thread as inside one of the layer's replaced deletions. A
// deletion that arrives while the mark is set (a handler the layer does not
// know of that interrupted the layer itself) goes straight to the system.
class LayerEntry {
 public:
  LayerEntry();
  ~LayerEntry();
  LayerEntry(const LayerEntry&) = delete;
  LayerEntry& operator=(const LayerEntry&) = delete;
  static bool active();
};

}  // namespace klimora::safedelete
