/*
 * Keeps one window's contents readable through a pixmap while the window changes. redirect() comes
 * first: it asks for the window's structure events, records size and border, and names the first
 * pixmap. take() then updates that state from each event and tells the caller what it means for
 * the picture, and source() turns the state into a drawable and rectangle.
 */
#include "platform/x11/window_source.h"

#include <algorithm>
#include <string>

#include <xcb/composite.h>

namespace sp::x11 {

std::optional<capture::Error> WindowSource::redirect(xcb_connection_t* c, xcb_window_t window) {
  c_ = c;
  window_ = window;
  if (!xcb_get_extension_data(c, &xcb_composite_id)->present) {
    return capture::Error{"the X server has no Composite extension"};
  }
  Reply<xcb_composite_query_version_reply_t> v(
      xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
  // Events are selected before the geometry is read, so a resize after that reading still arrives
  // as a ConfigureNotify.
  uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  Reply<xcb_generic_error_t> err(
      xcb_request_check(c, xcb_change_window_attributes_checked(c, window, XCB_CW_EVENT_MASK, &mask)));
  Reply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
  if (err || !geo) return capture::Error{"window " + std::to_string(window) + " is gone"};
  winW_ = geo->width;
  winH_ = geo->height;
  border_ = geo->border_width;
  xcb_composite_redirect_window(c, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  redirect_ = Resource(c, window, [](xcb_connection_t* c, uint32_t w) {
    xcb_composite_unredirect_window(c, w, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  });
  nameWindowPixmap();
  return std::nullopt;
}

void WindowSource::nameWindowPixmap() {
  // The old pixmap goes first: if naming fails, pixmap_ stays empty and source() returns false.
  pixmap_.reset();
  uint32_t id = xcb_generate_id(c_);
  Reply<xcb_generic_error_t> err(xcb_request_check(c_, xcb_composite_name_window_pixmap_checked(c_, window_, id)));
  // Not viewable now: named again when it is mapped.
  if (!err) pixmap_ = Resource(c_, id, [](xcb_connection_t* c, uint32_t p) { xcb_free_pixmap(c, p); });
}

WindowSource::Change WindowSource::take(const xcb_generic_event_t* e) {
  // The top bit only marks events sent by another client.
  uint8_t type = e->response_type & 0x7F;
  if (type == XCB_DESTROY_NOTIFY) {
    if (reinterpret_cast<const xcb_destroy_notify_event_t*>(e)->window == window_) return Change::destroyed;
  } else if (type == XCB_UNMAP_NOTIFY) {
    if (reinterpret_cast<const xcb_unmap_notify_event_t*>(e)->window == window_) mapped_ = false;
  } else if (type == XCB_MAP_NOTIFY) {
    if (reinterpret_cast<const xcb_map_notify_event_t*>(e)->window == window_) {
      mapped_ = true;
      nameWindowPixmap();
      return Change::contents;
    }
  } else if (type == XCB_CONFIGURE_NOTIFY) {
    // A new size or border comes in a new pixmap.
    auto* cfg = reinterpret_cast<const xcb_configure_notify_event_t*>(e);
    // Moving or restacking also raises ConfigureNotify; the pixmap stays valid then, so nothing is
    // renamed.
    if (cfg->window == window_ && (cfg->width != winW_ || cfg->height != winH_ || cfg->border_width != border_)) {
      // One shorter side is enough: 800x600 to 700x900 counts as smaller.
      const bool smaller = cfg->width < winW_ || cfg->height < winH_;
      winW_ = cfg->width;
      winH_ = cfg->height;
      border_ = cfg->border_width;
      if (mapped_) nameWindowPixmap();
      return smaller ? Change::smaller : Change::contents;
    }
  }
  return Change::none;
}

bool WindowSource::source(const std::optional<capture::Rect>& from, xcb_drawable_t& drawable, int& x, int& y, int& w,
                          int& h) const {
  if (!pixmap_) return false;
  drawable = pixmap_.id();
  if (from) {
    // Only the origin of `from` is used, kept inside the window: 900 in a window 800 wide gives x
    // = 799, w = 1. Without `from`, the caller's x and y stand.
    x = std::clamp(int(from->x), 0, std::max(winW_ - 1, 0));
    y = std::clamp(int(from->y), 0, std::max(winH_ - 1, 0));
  }
  w = winW_ - x;
  h = winH_ - y;
  // The window's contents, without its border.
  x += border_;
  y += border_;
  return w > 0 && h > 0;
}

}  // namespace sp::x11
