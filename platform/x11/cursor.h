#pragma once
// The pointer: drawn into grabbed pictures with XFixes, and followed by
// events (XInput 2 raw motion, XFixes cursor changes) so that an idle screen
// costs nothing.

#include "platform/x11/image.h"

namespace sp::x11 {

// Whether the server can give the cursor's image.
bool haveCursorImages(xcb_connection_t* c);

// The cursor's image (premultiplied ARGB) and hot spot, as the server
// gives it; asked again only when its shape changes.
struct CursorShape {
  std::vector<uint32_t> pixels;
  int width = 0, height = 0;
  int xhot = 0, yhot = 0;
  bool operator==(const CursorShape&) const = default;
};

// The cursor's shape and where it is on the root window, or none when the
// server does not say.
struct CursorNow {
  CursorShape shape;
  int x = 0, y = 0;
};
std::optional<CursorNow> cursorNow(xcb_connection_t* c);

// The rectangle the cursor covers with its hot spot at (x, y).
media::PixelRect cursorRect(const CursorShape& shape, int x, int y);

// Blends `shape` with its hot spot at (x, y) into `image`, whose top-left
// corner is at (x0, y0) of the root window.
void drawCursor(const CursorShape& shape, int x, int y, const Image& image, int x0, int y0);

// The cursor as the pictures show it: its shape (asked again when it
// changes), where it was drawn last and what it covered there.
class DrawnCursor {
 public:
  // With `shapeByEvents` the server reports shape changes, and the shape is
  // asked again only after forget(); else it is asked for every picture.
  void start(bool shapeByEvents) { shapeByEvents_ = shapeByEvents; }
  // The shape changed: the next picture asks for it anew.
  void forget() { shape_.reset(); }
  // Whether the cursor's image is not the one drawn last.
  bool redrawn(xcb_connection_t* c) const;
  // Brings the cursor up to date for a picture `w` x `h` whose top-left
  // corner is at (x0, y0) of `root`: its shape when it changed (or always,
  // where the server does not report that), else only where it is. What it
  // changed in the picture (where it was and where it is now), none when
  // nothing.
  media::Region update(xcb_connection_t* c, xcb_window_t root, int x0, int y0, int w, int h);
  // Blends it into `image`, whose top-left corner is at (x0, y0) of the root.
  void draw(const Image& image, int x0, int y0) const;

 private:
  bool shapeByEvents_ = false;
  std::optional<CursorShape> shape_;
  int x_ = 0, y_ = 0;                       // where it was drawn last
  std::optional<media::PixelRect> drawn_;  // and what it covered there, in the picture
};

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
