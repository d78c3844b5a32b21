// Opens the page in the desktop's default browser through the platform's
// opener (xdg-open, the Windows shell). The address is handed over as one
// argument, never through a shell, and the browser runs detached, so one
// that stays in the foreground does not hold the console.
#include <string>

#include "common/desktop.h"
#include "window/window.h"

namespace klimora::webui {

bool open_in_browser(const std::string& url) { return common::open_in_default_browser(url); }

}  // namespace klimora::webui
