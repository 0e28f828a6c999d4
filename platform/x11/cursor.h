#pragma once
// The pointer, drawn into grabbed pictures with XFixes.

#include "platform/x11/image.h"

namespace sp::x11 {

// Whether the server can give the cursor's image.
bool haveCursorImages(xcb_connection_t* c);

// Blends the cursor into `image`, whose top-left corner is at (x0, y0) of the
// root window.
void drawCursor(xcb_connection_t* c, const Image& image, int x0, int y0);

}  // namespace sp::x11
