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

namespace klimora::webui {

// The banner's lines for an unpacked folder that lacks the page or the
// native template, and for a program folder where nothing can be written;
// none when all is well.
std::vector<std::string> start_up_problems(const common::ProgramDirs& dirs);

// The page opened in the browser: closing its tab leaves the console running.
inline constexpr std::string_view BROWSER_TAB_TEXT = "  关掉浏览器里的页面不会停止服务；用完请关掉这个窗口（或按 Ctrl+C）";
// No browser could be started.
inline constexpr std::string_view NO_BROWSER_TEXT =
    "  没能打开浏览器：请把上面「界面地址」那一行的地址整个复制到浏览器的地址栏里打开";

}  // namespace klimora::webui
