// What the operator's desktop offers the program: its language, the default
// browser and loadable modules (shared libraries, DLLs). desktop_posix.cc and
// desktop_win.cc implement it; the build picks one. Never runs a command
// through a shell.
#pragma once

#include <string>

namespace klimora::common {

// The operator's language as the system names it ("en_US.UTF-8", "zh-CN",
// "C"): the locale's on POSIX (LC_ALL, LC_MESSAGES, LANG), the user's
// interface language on Windows; "" when none is set.
std::string desktop_language_tag();

// Opens `url` in the default browser, detached, without a shell; false when
// that failed.
bool open_in_default_browser(const std::string& url);

// A loadable module (shared library / DLL) by its UTF-8 path; nullptr with
// `why` filled when it cannot load. Modules stay loaded.
void* load_module(const std::string& path, std::string& why);
void* module_symbol(void* module, const char* name);

}  // namespace klimora::common
