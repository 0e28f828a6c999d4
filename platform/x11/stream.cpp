#include "platform/x11/stream.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <utility>

#include <xcb/randr.h>

#include "common/clock.h"
#include "platform/pacing.h"
#include "platform/yuv.h"

namespace sp::x11 {

namespace {

// Grabs refused in a row that stop the stream.
constexpr int kFailedGrabLimit = 30;
// Bands of changed rows closer than kJoinRows are grabbed as one (each
// band is a request of its own).
constexpr int32_t kJoinRows = 32;

// The most shared memory a grab of changed rows takes at once: 270 rows
// of 1920 pixels as the grabber counts them (4 bytes a pixel and a row's
// padding), a quarter of a 1920x1080 screen.
constexpr size_t kMostGrabBytes = (size_t(1920) * 4 + 4) * 270;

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
  if (drawsCursor_) pointer_.start(c, screen_->root);
  cursor_.start(pointer_.byEvents());

  if (isWindow()) {
    if (auto error = window_.redirect(c, window())) return error;
  }
  if (!isWindow()) watchScreenSize();
  damage_.start(c, isWindow() ? window() : screen_->root, cursorImages_);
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

bool X11Capture::handleEvents() {
  xcb_connection_t* c = conn_.get();
  while (Reply<xcb_generic_event_t> e{xcb_poll_for_event(c)}) {
    uint8_t type = e->response_type & 0x7F;
    PointerEvents::Kind pointer = pointer_.take(e.get());
    if (pointer == PointerEvents::Kind::motion) {
      continue;
    } else if (pointer == PointerEvents::Kind::shape) {
      damage_.touch();
      cursor_.forget();
    } else if (screenChange_ && type == screenChange_) {
      auto* sc = reinterpret_cast<xcb_randr_screen_change_notify_event_t*>(e.get());
      if (sc->width != screenW_ || sc->height != screenH_) {
        stop("the screen changed size to " + std::to_string(sc->width) + "x" + std::to_string(sc->height));
        return false;
      }
    } else if (damage_.take(e.get())) {
      continue;
    } else if (isWindow()) {
      switch (window_.take(e.get())) {
        case WindowSource::Change::none:
          break;
        case WindowSource::Change::destroyed:
          stop("window " + std::to_string(window()) + " was destroyed");
          return false;
        case WindowSource::Change::smaller:
          grabber_->release();
          scaled_ = {};
          [[fallthrough]];
        case WindowSource::Change::contents:
          damage_.all();
          break;
      }
    }
  }
  if (xcb_connection_has_error(c)) {
    stop("the connection to the X server was lost");
    return false;
  }
  return true;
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
  // The pointer moves without Damage events: where the cursor is shown it is
  // looked at as PointerWatch says.
  const bool pointerWatch = config.showsCursor && !isWindow() && cursorImages_;
  pointer_.begin(interval, monotonicNanos());
  // A change is captured as soon as it is reported, but never sooner than one
  // interval after the last capture: while the screen keeps changing, frames
  // come on a steady grid of `interval`. The first frame comes at once.
  int64_t next = monotonicNanos();
  bool first = true;
  for (;;) {
    // Events that xcb has already read while waiting for a reply are not on
    // the socket any more: take them before sleeping on it.
    if (!handleEvents()) return;
    if (!damage_.active()) damage_.touch();  // without Damage every interval is a change
    auto wanted = [&] { return (first || damage_.dirty()) && mapped(); };
    int64_t deadline = wanted() ? next : -1;
    if (pointerWatch) deadline = deadline < 0 ? pointer_.nextLook() : std::min(deadline, pointer_.nextLook());
    sleep(deadline);
    if (stop.stop_requested() || !handleEvents()) return;

    int64_t now = monotonicNanos();
    if (pointerWatch && now >= pointer_.nextLook()) {
      PointerWatch::Look look = pointer_.look(now);
      if (look.moved) damage_.touch();
      if (look.shapeDue && cursor_.redrawn(conn_.get())) {
        cursor_.forget();  // the picture asks for it anew
        damage_.touch();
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
  if (shown) damage_.add(changes(scaled, x - pixmapBorder(), y - pixmapBorder()));
  capture::RowSet rows = capture::rowsOf(damage_.unshown(), outH);
  if (shown && rows.empty()) {
    damage_.clean();  // what changed lies outside the picture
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
  media::Region changed = damage_.shown();
  pool_->publish(picture, rows);
  media::SampleBuffer sample;
  sample.image = std::move(picture);
  sample.frameStatus = int64_t(0);
  sample.pts = media::Time{monotonicNanos(), 1000000000, media::Time::kValid};
  sample.changed = whole ? media::Region::whole() : std::move(changed);
  deliver(std::move(sample), capture::OutputType::screen);
  return true;
}

media::Region X11Capture::changes(bool scaled, int x0, int y0) {
  const int outW = int(config.width), outH = int(config.height);
  // Damage reported from here on is for the next picture.
  std::optional<xcb_xfixes_fetch_region_cookie_t> fetch = damage_.subtract(!scaled);
  if (drawsCursor_) damage_.add(cursor_.update(conn_.get(), screen_->root, x0, y0, outW, outH));
  return damage_.collect(fetch, x0, y0, outW, outH);
}

bool X11Capture::source(xcb_drawable_t& drawable, int& x, int& y, int& w, int& h) const {
  // The filter and the configuration tell points, X11 pixels.
  const int scale = std::max(1, int(filter.pointPixelScale));
  if (isWindow()) {
    std::optional<capture::Rect> from = config.sourceRect;
    if (from) *from = {from->x * scale, from->y * scale, from->width * scale, from->height * scale};
    return window_.source(from, drawable, x, y, w, h);
  }
  drawable = screen_->root;
  x = int(filter.display.x) * scale;
  y = int(filter.display.y) * scale;
  w = int(filter.display.width) * scale;
  h = int(filter.display.height) * scale;
  return w > 0 && h > 0;
}

bool X11Capture::grabAll(media::PixelBuffer& out, xcb_drawable_t drawable, int x, int y, int w, int h) {
  if (w == out.width && h == out.height) return grabRows(out, {{0, out.height}}, drawable, x, y);
  Image image = grabber_->grab(drawable, x, y, w, h);
  if (!image.pixels) return false;
  if (drawsCursor_) cursor_.draw(image, x, y);
  capture::toPicture(image, scaled_, out);
  return true;
}

// The rows of `out` in `rows`, grabbed from the source at one moment and
// converted; the others are left as they are. Grabbed under one server
// grab, never in pieces apart: a picture whose bands came from different
// moments would show a change half made (a screen turning from black to
// white showed both). The shared memory holds a quarter of a 1920x1080
// screen at most (a full screen in four rounds): 6 MiB less resident in
// full-screen motion.
bool X11Capture::grabRows(media::PixelBuffer& out, const capture::RowSet& rows, xcb_drawable_t drawable, int x,
                          int y) {
  return grabber_->grabBands(drawable, x, y, out.width, joined(rows), [&](const Image& band, int32_t top) {
    if (drawsCursor_) cursor_.draw(band, x, y + top);
    capture::toNV12(band.pixels, band.stride, out, top, band.height);
    return true;
  }, kMostGrabBytes);
}

}  // namespace sp::x11
