// What the console tells the operator at start, in its own window, when its
// folder is not whole or not writable, and when no page could be opened for
// them: the first sign of either must not be a failure later on the page.
//
// Nothing here stops the start: the console serves whatever it can.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/app_dir.h"
#include "common/message.h"

namespace klimora::webui {

// The banner's lines for an unpacked folder that lacks the page or the
// native template, and for a program folder where nothing can be written;
// none when all is well.
std::vector<std::string> start_up_problems(const common::ProgramDirs& dirs);

// The page opened in the browser: closing its tab leaves the console running.
inline common::Message browser_tab_text() { return common::Message("webui.browser_tab"); }
// No browser could be started.
inline common::Message no_browser_text() { return common::Message("webui.no_browser"); }

}  // namespace klimora::webui
