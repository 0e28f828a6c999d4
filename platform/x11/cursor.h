#pragma once
// The pointer: drawn into grabbed pictures with XFixes, and followed by
// events (XInput 2 raw motion, XFixes cursor changes) so that an idle screen
// costs nothing.

#include "platform/x11/image.h"

namespace sp::x11 {

// Whether the server can give the cursor's image.
bool haveCursorImages(xcb_connection_t* c);

// Blends the cursor into `image`, whose top-left corner is at (x0, y0) of the
// root window.
void drawCursor(xcb_connection_t* c, const Image& image, int x0, int y0);

class PointerEvents {
 public:
  enum class Kind { none, motion, shape };
  // Asks the server for pointer motion and cursor changes on `root`; false
  // when it cannot report motion (no XInput 2).
  bool start(xcb_connection_t* c, xcb_window_t root);
  Kind kind(const xcb_generic_event_t* e) const;

 private:
  uint8_t xinputOpcode_ = 0;
  uint8_t cursorNotify_ = 0;
};

}  // namespace sp::x11
