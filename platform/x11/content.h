#pragma once
// What an X server offers to capture: RandR monitors as displays and
// viewable top-level windows.

#include "platform/x11/connection.h"

namespace sp::x11 {

struct Listing {
  capture::Content content;
  uint32_t mainDisplayID = 0;  // the primary monitor, else the first
};

Listing listContent(xcb_connection_t* c, xcb_screen_t* screen, bool onScreenWindowsOnly);

}  // namespace sp::x11
