#include "platform/x11/stream.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <utility>

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/xfixes.h>

#include "common/clock.h"
#include "platform/pacing.h"
#include "platform/x11/cursor.h"
#include "platform/yuv.h"

namespace sp::x11 {

namespace {

// A pointer at rest is looked at this often where no motion event came; one
// that has not moved for kStillAfter is at rest.
constexpr int64_t kRestingLook = 100000000;
// The cursor's image can change without an event (a client recolours it):
// one look in this long takes the image too.
constexpr int64_t kShapeLook = 250000000;
constexpr int64_t kStillAfter = 1000000000;
// Grabs refused in a row that stop the stream.
constexpr int kFailedGrabLimit = 30;
// Bands of changed rows closer than kJoinRows are grabbed as one (each
// band is a request of its own).
constexpr int32_t kJoinRows = 32;

// `rows` with those closer than kJoinRows joined.
capture::RowSet joined(const capture::RowSet& rows) {
  capture::RowSet out;
  for (const capture::Rows& r : rows) {
    if (!out.empty() && r.top - out.back().bottom < kJoinRows) {
      out.back().bottom = r.bottom;
    } else {
      out.push_back(r);
    }
  }
  return out;
}

}  // namespace

std::optional<capture::Error> X11Capture::setUp() {
  wake_ = Fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  Opened o = openDisplay();
  if (o.error) return o.error;
  conn_ = std::move(o.conn);
  screen_ = o.screen;
  xcb_connection_t* c = conn_.get();
  grabber_.emplace(c, screen_);
  cursorImages_ = haveCursorImages(c);
  drawsCursor_ = config.showsCursor && !isWindow() && cursorImages_;
  if (drawsCursor_) pointerByEvents_ = pointerEvents_.start(c, screen_->root);
  shapeByEvents_ = pointerByEvents_;

  const xcb_query_extension_reply_t* dmg = xcb_get_extension_data(c, &xcb_damage_id);
  if (dmg->present) {
    Reply<xcb_damage_query_version_reply_t> v(
        xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    if (v) damageEvent_ = uint8_t(dmg->first_event + XCB_DAMAGE_NOTIFY);
  }
  if (isWindow()) {
    if (auto error = redirectWindow()) return error;
  }
  if (!isWindow()) watchScreenSize();
  if (damageEvent_) {
    damage_ = Resource(c, xcb_generate_id(c), [](xcb_connection_t* c, uint32_t id) { xcb_damage_destroy(c, id); });
    xcb_damage_create(c, damage_.id(), isWindow() ? window() : screen_->root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    // XFixes (version 2 and on, which cursor images need too) gives the
    // damaged rectangles themselves.
    if (cursorImages_) {
      damaged_ = Resource(c, xcb_generate_id(c), [](xcb_connection_t* c, uint32_t id) { xcb_xfixes_destroy_region(c, id); });
      xcb_xfixes_create_region(c, damaged_.id(), 0, nullptr);
    }
  }
  // Three pictures cover what is out at once at full speed (one being
  // grabbed, one waiting for the encoder, one in it); a fourth would cost
  // 3 MiB at 1080p and deliver no more pictures.
  pool_ = std::make_shared<capture::PicturePool>(std::min(config.queueDepth, 3), int32_t(config.width),
                                                 int32_t(config.height));
  xcb_flush(c);
  return std::nullopt;
}

// The display's rectangle was taken when the stream started: a screen that
// changes size ends the stream, and the restart looks again.
void X11Capture::watchScreenSize() {
  xcb_connection_t* c = conn_.get();
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
  if (!randr || !randr->present) return;
  xcb_randr_select_input(c, screen_->root, XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE);
  screenChange_ = uint8_t(randr->first_event + XCB_RANDR_SCREEN_CHANGE_NOTIFY);
  screenW_ = screen_->width_in_pixels;
  screenH_ = screen_->height_in_pixels;
}

// A window is read from its own pixmap, which Composite keeps whole even
// where other windows cover it.
std::optional<capture::Error> X11Capture::redirectWindow() {
  xcb_connection_t* c = conn_.get();
  if (!xcb_get_extension_data(c, &xcb_composite_id)->present) {
    return capture::Error{"the X server has no Composite extension"};
  }
  Reply<xcb_composite_query_version_reply_t> v(
      xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
  uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  Reply<xcb_generic_error_t> err(
      xcb_request_check(c, xcb_change_window_attributes_checked(c, window(), XCB_CW_EVENT_MASK, &mask)));
  Reply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(c, xcb_get_geometry(c, window()), nullptr));
  if (err || !geo) return capture::Error{"window " + std::to_string(window()) + " is gone"};
  winW_ = geo->width;
  winH_ = geo->height;
  border_ = geo->border_width;
  xcb_composite_redirect_window(c, window(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  redirect_ = Resource(c, window(), [](xcb_connection_t* c, uint32_t w) {
    xcb_composite_unredirect_window(c, w, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  });
  nameWindowPixmap();
  return std::nullopt;
}

void X11Capture::nameWindowPixmap() {
  xcb_connection_t* c = conn_.get();
  pixmap_.reset();
  uint32_t id = xcb_generate_id(c);
  Reply<xcb_generic_error_t> err(xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, window(), id)));
  // Not viewable now: named again when it is mapped.
  if (!err) pixmap_ = Resource(c, id, [](xcb_connection_t* c, uint32_t p) { xcb_free_pixmap(c, p); });
}

bool X11Capture::handleEvents() {
  xcb_connection_t* c = conn_.get();
  while (Reply<xcb_generic_event_t> e{xcb_poll_for_event(c)}) {
    uint8_t type = e->response_type & 0x7F;
    PointerEvents::Kind pointer = pointerByEvents_ ? pointerEvents_.kind(e.get()) : PointerEvents::Kind::none;
    if (pointer == PointerEvents::Kind::motion) {
      pointerStirred_ = true;
    } else if (pointer == PointerEvents::Kind::shape) {
      dirty_ = true;
      cursorShape_.reset();
    } else if (screenChange_ && type == screenChange_) {
      auto* sc = reinterpret_cast<xcb_randr_screen_change_notify_event_t*>(e.get());
      if (sc->width != screenW_ || sc->height != screenH_) {
        stop("the screen changed size to " + std::to_string(sc->width) + "x" + std::to_string(sc->height));
        return false;
      }
    } else if (damageEvent_ && type == damageEvent_) {
      dirty_ = true;
    } else if (type == XCB_DESTROY_NOTIFY) {
      if (isWindow() && reinterpret_cast<xcb_destroy_notify_event_t*>(e.get())->window == window()) {
        stop("window " + std::to_string(window()) + " was destroyed");
        return false;
      }
    } else if (type == XCB_UNMAP_NOTIFY) {
      if (reinterpret_cast<xcb_unmap_notify_event_t*>(e.get())->window == window()) mapped_ = false;
    } else if (type == XCB_MAP_NOTIFY) {
      if (reinterpret_cast<xcb_map_notify_event_t*>(e.get())->window == window()) {
        mapped_ = true;
        dirty_ = true;
        unshown_ = media::Region::whole();
        nameWindowPixmap();
      }
    } else if (type == XCB_CONFIGURE_NOTIFY) {
      // A new size or border comes in a new pixmap.
      auto* cfg = reinterpret_cast<xcb_configure_notify_event_t*>(e.get());
      if (isWindow() && cfg->window == window() &&
          (cfg->width != winW_ || cfg->height != winH_ || cfg->border_width != border_)) {
        if (cfg->width < winW_ || cfg->height < winH_) {
          grabber_->release();
          scaled_ = {};
        }
        winW_ = cfg->width;
        winH_ = cfg->height;
        border_ = cfg->border_width;
        dirty_ = true;
        unshown_ = media::Region::whole();
        if (mapped_) nameWindowPixmap();
      }
    }
  }
  if (xcb_connection_has_error(c)) {
    stop("the connection to the X server was lost");
    return false;
  }
  return true;
}

bool X11Capture::pointerMoved() {
  xcb_connection_t* c = conn_.get();
  Reply<xcb_query_pointer_reply_t> p(xcb_query_pointer_reply(c, xcb_query_pointer(c, screen_->root), nullptr));
  if (!p || (p->root_x == pointerX_ && p->root_y == pointerY_)) return false;
  pointerX_ = p->root_x;
  pointerY_ = p->root_y;
  return true;
}

bool X11Capture::cursorRedrawn() {
  std::optional<CursorNow> now = cursorNow(conn_.get());
  if (!now) return false;
  return cursorShape_ && !(now->shape == *cursorShape_);
}

void X11Capture::sleep(int64_t deadline) {
  int64_t wait = deadline < 0 ? -1 : std::max<int64_t>(0, deadline - monotonicNanos());
  timespec ts{time_t(wait / 1000000000), long(wait % 1000000000)};
  pollfd fds[2] = {{xcb_get_file_descriptor(conn_.get()), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  ppoll(fds, 2, wait < 0 ? nullptr : &ts, nullptr);
}

void X11Capture::run(std::stop_token stop) {
  std::stop_callback wakeUp(stop, [this] {
    uint64_t one = 1;
    (void)!write(wake_.get(), &one, sizeof one);
  });
  const int64_t interval = frameInterval();
  // The pointer moves without Damage events. With the cursor shown it is
  // looked at each interval while it moves; at rest, at once when the server
  // reports motion (at most once an interval), and otherwise only every
  // kRestingLook: pointers moved through XTest (remote desktops, automation)
  // raise no motion events.
  const bool pointerWatch = config.showsCursor && !isWindow() && cursorImages_;
  const int64_t restingLook = pointerByEvents_ ? std::max(interval, kRestingLook) : interval;
  int64_t lastLook = monotonicNanos(), lastMove = lastLook - kStillAfter, lastShapeLook = lastLook;
  auto nextLook = [&] {
    bool moving = pointerStirred_ || lastLook - lastMove < kStillAfter;
    return lastLook + (moving ? interval : restingLook);
  };
  // A change is captured as soon as it is reported, but never sooner than one
  // interval after the last capture: while the screen keeps changing, frames
  // come on a steady grid of `interval`. The first frame comes at once.
  int64_t next = monotonicNanos();
  bool first = true;
  for (;;) {
    // Events that xcb has already read while waiting for a reply are not on
    // the socket any more: take them before sleeping on it.
    if (!handleEvents()) return;
    if (!damage_) dirty_ = true;  // without Damage every interval is a change
    auto wanted = [&] { return (first || dirty_) && mapped_; };
    int64_t deadline = wanted() ? next : -1;
    if (pointerWatch) deadline = deadline < 0 ? nextLook() : std::min(deadline, nextLook());
    sleep(deadline);
    if (stop.stop_requested() || !handleEvents()) return;

    int64_t now = monotonicNanos();
    if (pointerWatch && now >= nextLook()) {
      lastLook = now;
      pointerStirred_ = false;
      if (pointerMoved()) {
        lastMove = now;
        dirty_ = true;
      }
      if (now - lastShapeLook >= kShapeLook) {
        lastShapeLook = now;
        if (cursorRedrawn()) {
          cursorShape_.reset();  // the picture asks for it anew
          dirty_ = true;
        }
      }
    }
    if (!wanted() || now < next) continue;
    next = capture::nextOnGrid(next, interval, now);
    if (captureFrame()) first = false;
    if (stopped_) return;
  }
}

bool X11Capture::captureFrame() {
  xcb_drawable_t drawable;
  int x = 0, y = 0, w = 0, h = 0;
  const bool shown = source(drawable, x, y, w, h);
  const int outW = int(config.width), outH = int(config.height);
  const bool scaled = w != outW || h != outH;
  // Damage and the pointer are told in the window's (or the root's) own
  // coordinates; a window's pixmap begins at its border's outer corner.
  if (shown) unshown_.add(changes(scaled, x - pixmapBorder(), y - pixmapBorder()));
  capture::RowSet rows = capture::rowsOf(unshown_, outH);
  if (shown && rows.empty()) {
    dirty_ = false;  // what changed lies outside the picture
    return false;
  }
  std::shared_ptr<media::PixelBuffer> picture = shown ? pool_->take(rows) : nullptr;
  if (shown && !picture) return false;  // every picture is still downstream: skip this one
  const bool whole = rows == capture::RowSet{{0, outH}};
  if (!shown || !(scaled || whole ? grabAll(*picture, drawable, x, y, w, h) : grabRows(*picture, rows, drawable, x, y))) {
    // A layout we cannot convert, or grabs refused again and again: never a
    // wrong or frozen picture without a word.
    if (grabber_->unsupported()) {
      stopped_ = true;
      stop(*grabber_->unsupported());
    } else if (++failedGrabs_ >= kFailedGrabLimit) {
      stopped_ = true;
      stop("the X server refused " + std::to_string(failedGrabs_) + " grabs in a row");
    }
    return false;
  }
  failedGrabs_ = 0;
  dirty_ = false;
  pool_->publish(picture, rows);
  media::SampleBuffer sample;
  sample.image = std::move(picture);
  sample.frameStatus = int64_t(0);
  sample.pts = media::Time{monotonicNanos(), 1000000000, media::Time::kValid};
  sample.changed = whole ? media::Region::whole() : std::move(unshown_);
  unshown_ = media::Region::none();
  deliver(std::move(sample), capture::OutputType::screen);
  return true;
}

media::Region X11Capture::changes(bool scaled, int x0, int y0) {
  xcb_connection_t* c = conn_.get();
  const int outW = int(config.width), outH = int(config.height);
  media::Region region = media::Region::whole();
  // Damage reported from here on is for the next picture.
  std::optional<xcb_xfixes_fetch_region_cookie_t> fetch;
  if (damage_) {
    xcb_damage_subtract(c, damage_.id(), XCB_NONE, damaged_ && !scaled ? damaged_.id() : XCB_NONE);
    if (damaged_ && !scaled) fetch = xcb_xfixes_fetch_region(c, damaged_.id());
  }
  // The cursor: its shape when it changed (or always, where the server
  // does not report that), else only where it is.
  if (drawsCursor_) {
    std::optional<xcb_query_pointer_cookie_t> where;
    if (cursorShape_ && shapeByEvents_) where = xcb_query_pointer(c, screen_->root);
    bool newShape = false;
    if (!where) {
      std::optional<CursorNow> now = cursorNow(c);
      newShape = true;
      if (now) {
        cursorShape_ = std::move(now->shape);
        cursorX_ = now->x;
        cursorY_ = now->y;
      } else {
        cursorShape_.reset();
      }
    } else if (Reply<xcb_query_pointer_reply_t> p{xcb_query_pointer_reply(c, *where, nullptr)}) {
      cursorX_ = p->root_x;
      cursorY_ = p->root_y;
    }
    std::optional<media::PixelRect> covers;
    if (cursorShape_) covers = capture::clip(cursorRect(*cursorShape_, cursorX_ - x0, cursorY_ - y0), outW, outH);
    if (newShape || covers != cursorDrawn_) {
      media::Region moved = media::Region::none();
      if (cursorDrawn_) moved.rects.push_back(*cursorDrawn_);
      if (covers) moved.rects.push_back(*covers);
      unshown_.add(moved);
    }
    cursorDrawn_ = covers;
  }
  if (fetch) {
    Reply<xcb_xfixes_fetch_region_reply_t> r(xcb_xfixes_fetch_region_reply(c, *fetch, nullptr));
    if (r) {
      region = media::Region::none();
      const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(r.get());
      for (int i = 0, n = xcb_xfixes_fetch_region_rectangles_length(r.get()); i < n; ++i) {
        media::PixelRect rect{rects[i].x - x0, rects[i].y - y0, rects[i].width, rects[i].height};
        if (auto in = capture::clip(rect, outW, outH)) region.rects.push_back(*in);
      }
    }
  }
  return region;
}

bool X11Capture::source(xcb_drawable_t& drawable, int& x, int& y, int& w, int& h) const {
  if (isWindow()) {
    if (!pixmap_) return false;
    drawable = pixmap_.id();
    if (config.sourceRect) {
      x = std::clamp(int(config.sourceRect->x), 0, std::max(winW_ - 1, 0));
      y = std::clamp(int(config.sourceRect->y), 0, std::max(winH_ - 1, 0));
    }
    w = winW_ - x;
    h = winH_ - y;
    // The window's contents, without its border.
    x += pixmapBorder();
    y += pixmapBorder();
  } else {
    drawable = screen_->root;
    x = int(filter.display.x);
    y = int(filter.display.y);
    w = int(filter.display.width);
    h = int(filter.display.height);
  }
  return w > 0 && h > 0;
}

bool X11Capture::grabAll(media::PixelBuffer& out, xcb_drawable_t drawable, int x, int y, int w, int h) {
  if (w == out.width && h == out.height) return grabRows(out, {{0, out.height}}, drawable, x, y);
  Image image = grabber_->grab(drawable, x, y, w, h);
  if (!image.pixels) return false;
  if (drawsCursor_ && cursorShape_) drawCursor(*cursorShape_, cursorX_, cursorY_, image, x, y);
  capture::toPicture(image, scaled_, out);
  return true;
}

// The rows of `out` in `rows`, grabbed from the source at one moment and
// converted; the others are left as they are. Grabbed in one go, never in
// pieces: a picture whose bands came from different moments would show a
// change half made (a screen turning from black to white showed both).
bool X11Capture::grabRows(media::PixelBuffer& out, const capture::RowSet& rows, xcb_drawable_t drawable, int x,
                          int y) {
  return grabber_->grabBands(drawable, x, y, out.width, joined(rows), [&](const Image& band, int32_t top) {
    if (drawsCursor_ && cursorShape_) drawCursor(*cursorShape_, cursorX_, cursorY_, band, x, y + top);
    capture::toNV12(band.pixels, band.stride, out, top, band.height);
    return true;
  });
}

}  // namespace sp::x11
