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
  std::optional<capture::Error> redirectWindow();
  void watchScreenSize();
  void nameWindowPixmap();
  bool handleEvents();  // false once the stream has stopped
  bool pointerMoved();
  void sleep(int64_t deadline);  // until an event, a wake-up or `deadline` (-1: none)
  bool captureFrame();
  bool grab(media::PixelBuffer& out);

  Fd wake_;
  Connection conn_;  // before every X resource below, so it goes after them
  xcb_screen_t* screen_ = nullptr;
  std::optional<Grabber> grabber_;
  uint8_t damageEvent_ = 0;
  Resource damage_;
  Resource redirect_;  // the window's Composite redirection
  Resource pixmap_;    // the window's contents
  bool cursorImages_ = false;
  PointerEvents pointerEvents_;
  bool pointerByEvents_ = false;  // else the pointer is looked at each interval
  bool pointerStirred_ = false;   // motion reported since the pointer was last looked at
  int32_t winW_ = 0, winH_ = 0;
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
