// The window's size rule: 86 % of the first screen, cut to whole pixels and
// kept between the page's smallest usable size and the size it was laid out for.
#include "window/window.h"

#include <algorithm>

namespace klimora::webui {

namespace {
constexpr int MAX_WIDTH = 1360;
constexpr int MAX_HEIGHT = 920;
constexpr int MIN_WIDTH = 1024;
constexpr int MIN_HEIGHT = 660;

// 86 % of `pixels`, towards zero, in whole numbers (no floating point).
int share_of(int pixels) { return static_cast<int>(static_cast<long long>(pixels) * 86 / 100); }
}  // namespace

WindowSize window_size_for_screen(int screen_width, int screen_height) {
  if (screen_width <= 0 || screen_height <= 0) return {MAX_WIDTH, MAX_HEIGHT};
  return {std::clamp(share_of(screen_width), MIN_WIDTH, MAX_WIDTH),
          std::clamp(share_of(screen_height), MIN_HEIGHT, MAX_HEIGHT)};
}

}  // namespace klimora::webui
