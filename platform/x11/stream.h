#pragma once
// One X11 capture stream: a display (part of the root window) or one window
// (its Composite pixmap), grabbed when XDamage reports a change.

#include <stop_token>

#include "common/fd.h"
#include "platform/picture_pool.h"
#include "platform/threaded_stream.h"
#include "platform/x11/cursor.h"
#include "platform/x11/image.h"

namespace sp::x11 {

class X11Capture : public capture::StreamCore {
 public:
  static constexpr const char* kThreadName = "x11";
  std::optional<capture::Error> setUp() override;
  void run(std::stop_token stop) override;

 private:
  bool isWindow() const { return filter.kind == capture::Filter::Kind::window; }
  xcb_window_t window() const { return filter.window.windowID; }
  // Where the captured window's contents begin in its pixmap, on each axis.
  int pixmapBorder() const { return isWindow() ? border_ : 0; }
  std::optional<capture::Error> redirectWindow();
  void watchScreenSize();
  void nameWindowPixmap();
  bool handleEvents();  // false once the stream has stopped
  bool pointerMoved();
  bool cursorRedrawn();  // the cursor's image is not the one drawn last
  void sleep(int64_t deadline);  // until an event, a wake-up or `deadline` (-1: none)
  bool captureFrame();
  // Where the source changed since the last picture, in the picture's
  // pixels, from the Damage reports and the cursor.
  media::Region changes(bool scaled, int x0, int y0);
  // The source rectangle the picture shows; false when there is none now.
  bool source(xcb_drawable_t& drawable, int& x, int& y, int& w, int& h) const;
  bool grabAll(media::PixelBuffer& out, xcb_drawable_t drawable, int x, int y, int w, int h);
  bool grabRows(media::PixelBuffer& out, const capture::RowSet& rows, xcb_drawable_t drawable, int x, int y);

  Fd wake_;
  Connection conn_;  // before every X resource below, so it goes after them
  xcb_screen_t* screen_ = nullptr;
  std::optional<Grabber> grabber_;
  uint8_t damageEvent_ = 0;
  Resource damage_;
  Resource damaged_;  // an XFixes region the damage is fetched into, when the server has them
  media::Region unshown_ = media::Region::whole();  // changes no picture has shown yet
  bool drawsCursor_ = false;
  std::optional<CursorShape> cursorShape_;  // asked again when the shape changes
  bool shapeByEvents_ = false;              // the server reports shape changes
  int cursorX_ = 0, cursorY_ = 0;           // where it was drawn last
  std::optional<media::PixelRect> cursorDrawn_;  // and what it covered there, in the picture
  Resource redirect_;  // the window's Composite redirection
  Resource pixmap_;    // the window's contents
  bool cursorImages_ = false;
  PointerEvents pointerEvents_;
  bool pointerByEvents_ = false;  // else the pointer is looked at each interval
  bool pointerStirred_ = false;   // motion reported since the pointer was last looked at
  int32_t winW_ = 0, winH_ = 0;
  int32_t border_ = 0;  // the window's border width, which its pixmap includes
  bool mapped_ = true;
  bool dirty_ = true;
  int16_t pointerX_ = -1, pointerY_ = -1;
  uint8_t screenChange_ = 0;  // RandR's screen change event, when watched
  uint16_t screenW_ = 0, screenH_ = 0;
  int failedGrabs_ = 0;  // in a row
  bool stopped_ = false;  // stop() was called from the loop
  std::vector<uint8_t> scaled_;
  std::shared_ptr<capture::PicturePool> pool_;
};

}  // namespace sp::x11
