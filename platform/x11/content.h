#pragma once
// What an X server offers to capture: RandR monitors as displays and
// viewable top-level windows.

#include "platform/x11/connection.h"

#include <string_view>

namespace sp::x11 {

struct Listing {
  capture::Content content;  // in points
  uint32_t mainDisplayID = 0;  // the primary monitor, else the first
  int scale = 1;               // pixels a point
};

Listing listContent(xcb_connection_t* c, xcb_screen_t* screen, bool onScreenWindowsOnly);

// The desktop's whole pixels a point, as its resources say: a desktop that
// scales its screen sets Xft.dpi to 96 times its scale (192 at 2x). 1 where
// none is set, or below 2x.
int scaleOfResources(std::string_view resources);

}  // namespace sp::x11
