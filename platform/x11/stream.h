#pragma once
// One X11 capture stream: a display (part of the root window) or one window
// (its Composite pixmap), grabbed when XDamage reports a change.

#include <stop_token>

#include "common/fd.h"
#include "platform/picture_pool.h"
#include "platform/threaded_stream.h"
#include "platform/x11/cursor.h"
#include "platform/x11/damage.h"
#include "platform/x11/image.h"
#include "platform/x11/pointer.h"
#include "platform/x11/window_source.h"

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
  int pixmapBorder() const { return isWindow() ? window_.border() : 0; }
  bool mapped() const { return !isWindow() || window_.mapped(); }
  void watchScreenSize();
  bool handleEvents();  // false once the stream has stopped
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
  DamageTracker damage_;
  bool drawsCursor_ = false;
  DrawnCursor cursor_;
  WindowSource window_;
  bool cursorImages_ = false;
  PointerWatch pointer_;
  uint8_t screenChange_ = 0;  // RandR's screen change event, when watched
  uint16_t screenW_ = 0, screenH_ = 0;
  int failedGrabs_ = 0;  // in a row
  bool stopped_ = false;  // stop() was called from the loop
  std::vector<uint8_t> scaled_;
  std::shared_ptr<capture::PicturePool> pool_;
};

}  // namespace sp::x11
