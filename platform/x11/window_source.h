#pragma once
// A window captured on its own: read from its own pixmap, which Composite
// keeps whole even where other windows cover it, followed as it is mapped,
// unmapped, resized or destroyed.

#include <optional>

#include "platform/capture.h"
#include "platform/x11/connection.h"

namespace sp::x11 {

class WindowSource {
 public:
  // Redirects `window` and names its pixmap; an error when the server cannot
  // or the window is gone.
  std::optional<capture::Error> redirect(xcb_connection_t* c, xcb_window_t window);

  // What an event did to the window.
  enum class Change {
    none,
    destroyed,
    contents,  // it has new contents, in a new pixmap
    smaller,   // and it became smaller
  };
  Change take(const xcb_generic_event_t* e);

  bool mapped() const { return mapped_; }
  // Where the captured window's contents begin in its pixmap, on each axis.
  int border() const { return border_; }
  // The pixmap and the rectangle of it to grab: the window's contents from
  // `from` (in the window) on, without its border; false when there is none
  // now.
  bool source(const std::optional<capture::Rect>& from, xcb_drawable_t& drawable, int& x, int& y, int& w,
              int& h) const;

 private:
  void nameWindowPixmap();

  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_ = 0;
  Resource redirect_;  // the window's Composite redirection
  Resource pixmap_;    // the window's contents
  int32_t winW_ = 0, winH_ = 0;
  int32_t border_ = 0;  // the window's border width, which its pixmap includes
  bool mapped_ = true;
};

}  // namespace sp::x11
