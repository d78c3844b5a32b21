// The console the wizard talks through. On Windows a Chinese console starts
// on code page 936, on which the UTF-8 prompts come out garbled; elsewhere
// the terminal already speaks UTF-8 and nothing is done.
#pragma once

namespace klimora::climate_bulk_add {

// Switches the console's output and input code pages to UTF-8 (65001);
// failures are ignored.
void utf8_console();

}  // namespace klimora::climate_bulk_add
