/*
 * Switches a Windows console to UTF-8 output and input; elsewhere it does nothing.
 */
#include "climate_bulk_add/console_setup.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace klimora::climate_bulk_add {

void utf8_console() {
#ifdef _WIN32
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
#endif
}

}  // namespace klimora::climate_bulk_add
