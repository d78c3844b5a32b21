// The console's own window: an embedded web view showing the page, sized to
// the screen. Built with GTK 3 + WebKitGTK 4.1 on Linux when available, with
// the system's web view on Windows; without either, run_window reports
// failure at once and the console opens the page in the browser instead.
#pragma once

#include <string>

namespace klimora::webui {

struct WindowSize {
  int width;
  int height;
};

// The window's size for a screen: 86 % of it, cut to whole pixels, within
// 1024..1360 x 660..920; 1360 x 920 when the screen cannot be read.
WindowSize window_size_for_screen(int screen_width, int screen_height);

// Opens the window on `url` and returns true once the operator has closed it;
// false when no window could be opened (the reason goes to the run log).
// `icon_path` is used when that file exists.
bool run_window(const std::string& url, const std::string& icon_path);

// Opens `url` in the system's default browser; false when that failed.
bool open_in_browser(const std::string& url);

}  // namespace klimora::webui
