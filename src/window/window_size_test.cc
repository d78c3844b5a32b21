#include "window/window.h"

#include <gtest/gtest.h>

namespace klimora::webui {
namespace {

struct Case {
  int screen_width, screen_height;
  int width, height;
};

TEST(WindowSize, FollowsTheScreenWithinBounds) {
  const Case cases[] = {
      {1920, 1080, 1360, 920},  // large screen: the page's full size
      {1366, 768, 1174, 660},   // 1174.76 cut; 660.48 cut to the minimum
      {1024, 600, 1024, 660},   // small screen: never below the minimum
      {1536, 864, 1320, 743},   // 1320.96 and 743.04, cut towards zero
      {1600, 900, 1360, 774},
      {3840, 2160, 1360, 920},
      {800, 480, 1024, 660},
      {1581, 1069, 1359, 919},  // just below the caps
      {0, 0, 1360, 920},        // no screen
      {-1, 1080, 1360, 920},
  };
  for (const Case& c : cases) {
    const WindowSize s = window_size_for_screen(c.screen_width, c.screen_height);
    EXPECT_EQ(s.width, c.width) << c.screen_width << "x" << c.screen_height;
    EXPECT_EQ(s.height, c.height) << c.screen_width << "x" << c.screen_height;
  }
}

}  // namespace
}  // namespace klimora::webui
