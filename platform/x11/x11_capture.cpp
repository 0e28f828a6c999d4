#include "platform/x11/x11_capture.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include "platform/threaded_stream.h"

namespace sp::x11 {

namespace {

struct Disconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

struct Free {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Free>;

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// A System V shared memory segment attached here and to the X server.
struct ShmSegment {
  xcb_connection_t* conn = nullptr;
  xcb_shm_seg_t seg = 0;
  uint8_t* data = nullptr;
  size_t size = 0;

  ShmSegment() = default;
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;
  ~ShmSegment() { reset(); }

  void reset() {
    if (seg) xcb_shm_detach(conn, seg);
    if (data) shmdt(data);
    seg = 0;
    data = nullptr;
    size = 0;
  }

  bool attach(xcb_connection_t* c, size_t bytes) {
    reset();
    int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return false;
    }
    conn = c;
    seg = xcb_generate_id(c);
    Reply<xcb_generic_error_t> err(xcb_request_check(c, xcb_shm_attach_checked(c, seg, uint32_t(id), 0)));
    shmctl(id, IPC_RMID, nullptr);  // gone once both sides detach
    data = static_cast<uint8_t*>(p);
    size = bytes;
    if (err) {
      seg = 0;
      reset();
      return false;
    }
    return true;
  }
};

struct Opened {
  Connection conn;
  xcb_screen_t* screen = nullptr;
  std::optional<cap::Error> error;
};

Opened openDisplay() {
  Opened o;
  int screenNumber = 0;
  o.conn.reset(xcb_connect(nullptr, &screenNumber));
  if (xcb_connection_has_error(o.conn.get())) {
    const char* name = std::getenv("DISPLAY");
    o.error = cap::Error{std::string("cannot reach an X server (DISPLAY=") + (name ? name : "") + ")"};
    return o;
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(o.conn.get()));
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  o.screen = it.data;
  return o;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  Reply<xcb_intern_atom_reply_t> r(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, uint16_t(std::strlen(name)), name), nullptr));
  return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

std::vector<uint32_t> cardinals(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type) {
  std::vector<uint32_t> v;
  if (property == XCB_ATOM_NONE) return v;
  Reply<xcb_get_property_reply_t> r(
      xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, type, 0, 1 << 16), nullptr));
  if (!r || r->format != 32) return v;
  auto* p = static_cast<uint32_t*>(xcb_get_property_value(r.get()));
  v.assign(p, p + xcb_get_property_value_length(r.get()) / 4);
  return v;
}

int64_t monotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// 420v pictures of one size, handed out and taken back: at most `depth` out
// at once.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(int depth, int32_t w, int32_t h) {
    for (int i = 0; i < std::max(depth, 1); ++i) free_.push_back(std::make_unique<media::PixelBuffer>(media::PixelBuffer::make420v(w, h)));
  }
  // A free picture, or none when every one is still held downstream.
  std::shared_ptr<media::PixelBuffer> take() {
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.empty()) return nullptr;
    media::PixelBuffer* p = free_.back().release();
    free_.pop_back();
    return std::shared_ptr<media::PixelBuffer>(p, [pool = shared_from_this()](media::PixelBuffer* b) {
      std::lock_guard<std::mutex> lock(pool->mu_);
      pool->free_.emplace_back(b);
    });
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<media::PixelBuffer>> free_;
};

// Everything one capture thread uses, shared by the stream and its thread.
struct Capture : cap::StreamState, std::enable_shared_from_this<Capture> {
  Fd wake_{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

  // Thread-only from here on.
  Connection conn;
  xcb_screen_t* screen = nullptr;
  ShmSegment shm;
  bool useShm = false;
  uint8_t damageEvent = 0;
  xcb_damage_damage_t damage = 0;
  bool haveXfixes = false;
  xcb_pixmap_t pixmap = 0;  // the window's contents (Composite)
  int32_t winW = 0, winH = 0;
  bool mapped = true;
  bool dirty = true;
  int16_t cursorX = -1, cursorY = -1;
  std::vector<uint8_t> scaled;   // BGRA at the output size
  std::shared_ptr<Pool> pool;

  bool isWindow() const { return filter.kind == cap::Filter::Kind::window; }
  xcb_window_t window() const { return filter.window.windowID; }

  std::optional<cap::Error> setUp() override;
  void run() override;
  void wake() override {
    uint64_t one = 1;
    (void)!write(wake_.fd, &one, sizeof one);
  }
  bool handleEvents();  // false: the stream has stopped
  bool renamePixmap();
  bool grab(media::PixelBuffer& out);
  void drawCursor(uint8_t* bgra, int stride, int x0, int y0, int w, int h);
};

std::optional<cap::Error> Capture::setUp() {
  Opened o = openDisplay();
  if (o.error) return o.error;
  conn = std::move(o.conn);
  screen = o.screen;
  xcb_connection_t* c = conn.get();

  if (xcb_get_extension_data(c, &xcb_shm_id)->present) {
    Reply<xcb_shm_query_version_reply_t> v(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
    useShm = v != nullptr;
  }
  const xcb_query_extension_reply_t* dmg = xcb_get_extension_data(c, &xcb_damage_id);
  if (dmg->present) {
    Reply<xcb_damage_query_version_reply_t> v(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    if (v) damageEvent = uint8_t(dmg->first_event + XCB_DAMAGE_NOTIFY);
  }
  if (xcb_get_extension_data(c, &xcb_xfixes_id)->present) {
    Reply<xcb_xfixes_query_version_reply_t> v(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
    haveXfixes = v != nullptr;
  }

  xcb_drawable_t target = screen->root;
  if (isWindow()) {
    if (!xcb_get_extension_data(c, &xcb_composite_id)->present) {
      return cap::Error{"the X server has no Composite extension"};
    }
    Reply<xcb_composite_query_version_reply_t> v(
        xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
    uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    Reply<xcb_generic_error_t> err(
        xcb_request_check(c, xcb_change_window_attributes_checked(c, window(), XCB_CW_EVENT_MASK, &mask)));
    Reply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(c, xcb_get_geometry(c, window()), nullptr));
    if (err || !geo) return cap::Error{"window " + std::to_string(window()) + " is gone"};
    winW = geo->width;
    winH = geo->height;
    xcb_composite_redirect_window(c, window(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    renamePixmap();
    target = window();
  }
  if (damageEvent) {
    damage = xcb_generate_id(c);
    xcb_damage_create(c, damage, target, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
  }
  pool = std::make_shared<Pool>(config.queueDepth, int32_t(config.width), int32_t(config.height));
  xcb_flush(c);
  return std::nullopt;
}

bool Capture::renamePixmap() {
  xcb_connection_t* c = conn.get();
  if (pixmap) xcb_free_pixmap(c, pixmap);
  pixmap = xcb_generate_id(c);
  Reply<xcb_generic_error_t> err(xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, window(), pixmap)));
  if (err) {
    pixmap = 0;  // not viewable now; named again when it is mapped
    return false;
  }
  return true;
}

bool Capture::handleEvents() {
  xcb_connection_t* c = conn.get();
  while (Reply<xcb_generic_event_t> e{xcb_poll_for_event(c)}) {
    uint8_t type = e->response_type & 0x7F;
    if (damageEvent && type == damageEvent) {
      dirty = true;
    } else if (type == XCB_DESTROY_NOTIFY) {
      auto* d = reinterpret_cast<xcb_destroy_notify_event_t*>(e.get());
      if (isWindow() && d->window == window()) {
        stop("window " + std::to_string(window()) + " was destroyed");
        return false;
      }
    } else if (type == XCB_UNMAP_NOTIFY) {
      if (reinterpret_cast<xcb_unmap_notify_event_t*>(e.get())->window == window()) mapped = false;
    } else if (type == XCB_MAP_NOTIFY) {
      if (reinterpret_cast<xcb_map_notify_event_t*>(e.get())->window == window()) {
        mapped = true;
        dirty = true;
        renamePixmap();
      }
    } else if (type == XCB_CONFIGURE_NOTIFY) {
      auto* cfg = reinterpret_cast<xcb_configure_notify_event_t*>(e.get());
      if (isWindow() && cfg->window == window() && (cfg->width != winW || cfg->height != winH)) {
        winW = cfg->width;
        winH = cfg->height;
        dirty = true;
        if (mapped) renamePixmap();
      }
    }
  }
  if (xcb_connection_has_error(c)) {
    stop("the connection to the X server was lost");
    return false;
  }
  return true;
}

void Capture::drawCursor(uint8_t* bgra, int stride, int x0, int y0, int w, int h) {
  xcb_connection_t* c = conn.get();
  Reply<xcb_xfixes_get_cursor_image_reply_t> cur(
      xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
  if (!cur) return;
  const uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(cur.get());
  int cx = cur->x - cur->xhot - x0, cy = cur->y - cur->yhot - y0;
  int left = std::max(cx, 0), top = std::max(cy, 0);
  int right = std::min(cx + int(cur->width), w), bottom = std::min(cy + int(cur->height), h);
  if (left >= right || top >= bottom) return;
  // The cursor image is premultiplied ARGB, as the blend wants it.
  const uint8_t* src = reinterpret_cast<const uint8_t*>(pixels) + (size_t(top - cy) * cur->width + size_t(left - cx)) * 4;
  uint8_t* dst = bgra + size_t(top) * size_t(stride) + size_t(left) * 4;
  libyuv::ARGBBlend(src, int(cur->width) * 4, dst, stride, dst, stride, right - left, bottom - top);
}

bool Capture::grab(media::PixelBuffer& out) {
  xcb_connection_t* c = conn.get();
  xcb_drawable_t drawable;
  int x, y, w, h;
  if (isWindow()) {
    if (!pixmap) return false;
    drawable = pixmap;
    x = 0;
    y = 0;
    if (config.sourceRect) {
      x = std::clamp(int(config.sourceRect->x), 0, std::max(winW - 1, 0));
      y = std::clamp(int(config.sourceRect->y), 0, std::max(winH - 1, 0));
    }
    w = winW - x;
    h = winH - y;
  } else {
    drawable = screen->root;
    x = int(filter.display.x);
    y = int(filter.display.y);
    w = int(filter.display.width);
    h = int(filter.display.height);
  }
  if (w <= 0 || h <= 0) return false;

  uint8_t* bgra = nullptr;  // ours to draw on: the SHM segment or the reply
  size_t bytes = size_t(w) * size_t(h) * 4;
  Reply<xcb_get_image_reply_t> plain;
  if (useShm) {
    if (shm.size < bytes && !shm.attach(c, bytes)) useShm = false;
  }
  if (useShm) {
    Reply<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(
        c, xcb_shm_get_image(c, drawable, int16_t(x), int16_t(y), uint16_t(w), uint16_t(h), ~0u,
                             XCB_IMAGE_FORMAT_Z_PIXMAP, shm.seg, 0),
        nullptr));
    if (!r) return false;
    bgra = shm.data;
  } else {
    plain.reset(xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, int16_t(x), int16_t(y), uint16_t(w), uint16_t(h), ~0u),
        nullptr));
    if (!plain || size_t(xcb_get_image_data_length(plain.get())) < bytes) return false;
    bgra = xcb_get_image_data(plain.get());
  }
  int stride = w * 4;

  if (config.showsCursor && haveXfixes && !isWindow()) drawCursor(bgra, stride, x, y, w, h);

  int ow = out.width, oh = out.height;
  if (w != ow || h != oh) {
    // Fit the picture into the output with its aspect ratio kept.
    int dw = ow, dh = oh;
    if (int64_t(w) * oh > int64_t(h) * ow) {
      dh = std::max(2, int(int64_t(h) * ow / w) & ~1);
    } else {
      dw = std::max(2, int(int64_t(w) * oh / h) & ~1);
    }
    size_t obytes = size_t(ow) * size_t(oh) * 4;
    if (scaled.size() != obytes) scaled.assign(obytes, 0);
    if (dw != ow || dh != oh) libyuv::ARGBRect(scaled.data(), ow * 4, 0, 0, ow, oh, 0xFF000000u);
    int dx = (ow - dw) / 2, dy = (oh - dh) / 2;
    libyuv::ARGBScale(bgra, stride, w, h, scaled.data() + size_t(dy) * size_t(ow) * 4 + size_t(dx) * 4, ow * 4, dw, dh,
                      libyuv::kFilterBilinear);
    bgra = scaled.data();
    stride = ow * 4;
  }
  libyuv::ARGBToNV12(bgra, stride, out.planes[0], out.strides[0], out.planes[1], out.strides[1], ow, oh);
  return true;
}

void Capture::run() {
  xcb_connection_t* c = conn.get();
  const auto& fi = config.minimumFrameInterval;
  int64_t interval = 1000000000 / 60;
  if ((fi.flags & media::Time::kValid) && fi.value > 0 && fi.timescale > 0) {
    interval = std::max<int64_t>(1, int64_t(double(fi.value) * 1e9 / fi.timescale));
  }
  const bool pointerWatch = config.showsCursor && !isWindow();
  // A change is captured as soon as it is reported, but never sooner than one
  // interval after the last capture: while the screen keeps changing, frames
  // come on a steady grid of `interval`.
  int64_t next = monotonicNanos();          // the next grid point
  int64_t nextPointer = next + interval;    // the pointer moves without events: look at it each interval
  bool first = true;
  for (;;) {
    // Events that xcb has already read while waiting for a reply are not on
    // the socket any more: take them before sleeping on it.
    if (!handleEvents()) return;
    if (!damage) dirty = true;  // without Damage every interval is a change
    int64_t now = monotonicNanos();
    bool want = (first || dirty) && mapped;
    int64_t wait = -1;  // nothing to do until an event comes
    if (want) wait = std::max<int64_t>(0, next - now);
    if (pointerWatch) wait = wait < 0 ? std::max<int64_t>(0, nextPointer - now) : std::min(wait, std::max<int64_t>(0, nextPointer - now));
    timespec ts{time_t(wait / 1000000000), long(wait % 1000000000)};
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake_.fd, POLLIN, 0}};
    ppoll(fds, 2, wait < 0 ? nullptr : &ts, nullptr);
    if (stopping()) return;
    if (!handleEvents()) return;
    now = monotonicNanos();

    if (pointerWatch && now >= nextPointer) {
      nextPointer = now + interval;
      Reply<xcb_query_pointer_reply_t> p(xcb_query_pointer_reply(c, xcb_query_pointer(c, screen->root), nullptr));
      if (p && (p->root_x != cursorX || p->root_y != cursorY)) {
        cursorX = p->root_x;
        cursorY = p->root_y;
        dirty = true;
      }
    }
    if (!((first || dirty) && mapped) || now < next) continue;
    // Keep the grid while changes keep coming; after a quiet spell start anew.
    next = next + interval > now ? next + interval : now + interval;

    std::shared_ptr<media::PixelBuffer> picture = pool->take();
    if (!picture) continue;  // every picture is still downstream: skip this one
    if (damage) xcb_damage_subtract(c, damage, XCB_NONE, XCB_NONE);
    if (!grab(*picture)) continue;
    dirty = false;
    first = false;

    media::SampleBuffer sample;
    sample.image = std::move(picture);
    sample.attachments = media::AttachmentsArray{{{media::kFrameStatus, int64_t(0)}}};
    sample.pts = media::Time{monotonicNanos(), 1000000000, media::Time::kValid, 0};
    queue->async([this, self = shared_from_this(), sample = std::move(sample)] {
      if (!stopping()) output->didOutputSampleBuffer(*stream, sample, cap::OutputType::screen);
    });
  }
}

class X11Service : public cap::CaptureService {
 public:
  void getShareableContent(bool, bool onScreenWindowsOnly,
                           std::function<void(std::optional<cap::Content>, std::optional<cap::Error>)> done) override {
    tasks_.spawn([this, onScreenWindowsOnly, done = std::move(done)] {
      Opened o = openDisplay();
      if (o.error) {
        done(std::nullopt, o.error);
        return;
      }
      done(list(o.conn.get(), o.screen, onScreenWindowsOnly), std::nullopt);
    });
  }

  uint32_t mainDisplayID() override {
    std::lock_guard<std::mutex> lock(mu_);
    return mainID_;
  }

  bool hasPointPixelScale() override { return true; }

  cap::Filter displayFilter(const cap::Display& display, std::vector<cap::Application> apps,
                            std::vector<cap::Window> windows) override {
    return cap::Filter::forDisplay(display, std::move(apps), std::move(windows), 2.0f);
  }

  // X11 has no points: a window is captured at its own pixel size.
  cap::Filter windowFilter(const cap::Window& window) override { return cap::Filter::forWindow(window, 1.0f); }

  std::unique_ptr<cap::Stream> makeStream(const cap::Filter& filter, const cap::Configuration& configuration,
                                          cap::StreamDelegate& delegate) override {
    return std::make_unique<cap::ThreadedStream<Capture>>(filter, configuration, delegate, cap::OutputType::screen);
  }

 private:
  cap::Content list(xcb_connection_t* c, xcb_screen_t* screen, bool onScreenOnly) {
    cap::Content content;
    uint32_t mainID = 0;
    if (xcb_get_extension_data(c, &xcb_randr_id)->present) {
      Reply<xcb_randr_get_monitors_reply_t> r(
          xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, screen->root, 1), nullptr));
      if (r) {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
          const xcb_randr_monitor_info_t* m = it.data;
          cap::Display d{m->name, m->width, m->height, {}, m->x, m->y};
          if (m->primary && !mainID) mainID = d.displayID;
          content.displays.push_back(d);
        }
      }
    }
    if (content.displays.empty()) {
      content.displays.push_back(cap::Display{1, screen->width_in_pixels, screen->height_in_pixels, "screen", 0, 0});
    }
    if (!mainID) mainID = content.displays.front().displayID;
    {
      std::lock_guard<std::mutex> lock(mu_);
      mainID_ = mainID;
    }

    // Top-level windows: the root's children, and the clients a window
    // manager lists (inside its frames).
    std::vector<xcb_window_t> candidates;
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), nullptr));
    if (tree) {
      auto* kids = xcb_query_tree_children(tree.get());
      candidates.assign(kids, kids + xcb_query_tree_children_length(tree.get()));
    }
    for (uint32_t w : cardinals(c, screen->root, atom(c, "_NET_CLIENT_LIST"), XCB_ATOM_WINDOW)) candidates.push_back(w);
    xcb_atom_t pidAtom = atom(c, "_NET_WM_PID");
    std::set<xcb_window_t> seen;
    std::set<uint32_t> pids;
    for (xcb_window_t w : candidates) {
      if (!seen.insert(w).second) continue;
      Reply<xcb_get_window_attributes_reply_t> a(
          xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
      if (!a || a->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) continue;
      if (onScreenOnly && a->map_state != XCB_MAP_STATE_VIEWABLE) continue;
      Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr));
      if (!g) continue;
      Reply<xcb_translate_coordinates_reply_t> t(
          xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, screen->root, 0, 0), nullptr));
      double x = t ? t->dst_x : g->x, y = t ? t->dst_y : g->y;
      content.windows.push_back(cap::Window{w, cap::Rect{x, y, double(g->width), double(g->height)}});
      for (uint32_t pid : cardinals(c, w, pidAtom, XCB_ATOM_CARDINAL)) {
        if (pids.insert(pid).second) content.applications.push_back(cap::Application{int32_t(pid)});
      }
    }
    return content;
  }

  std::mutex mu_;
  uint32_t mainID_ = 0;
  Tasks tasks_;
};

}  // namespace

std::unique_ptr<cap::CaptureService> makeService() { return std::make_unique<X11Service>(); }

}  // namespace sp::x11
