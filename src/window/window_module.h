// The entry point of the window module, loaded at run time by run_window:
// 1 once the operator closed the window, 0 when no window could be shown
// (the reason is in the run log).
#pragma once

#define KLIMORA_WINDOW_MODULE "libklimora-window-gtk.so"
#define KLIMORA_WINDOW_ENTRY "klimora_window_run"

extern "C" int klimora_window_run(const char* url, const char* icon_path);
