/*
 * Reads the cursor through XFixes, blends it into pictures and tells which pointer events matter.
 * DrawnCursor keeps shape, position and covered rectangle between pictures: update() brings them
 * up to date and returns what changed, and draw() then works from the same state, so it has to
 * follow update(). PointerEvents sorts events by the opcode and event number that start() stored.
 */
#include "platform/x11/cursor.h"

#include <algorithm>
#include <utility>

#include <libyuv/planar_functions.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

namespace sp::x11 {

bool haveCursorImages(xcb_connection_t* c) {
  if (!xcb_get_extension_data(c, &xcb_xfixes_id)->present) return false;
  // XFixes wants the version exchanged before its other requests, so this call also prepares the
  // way for cursorNow().
  Reply<xcb_xfixes_query_version_reply_t> v(
      xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
  return v != nullptr;
}

std::optional<CursorNow> cursorNow(xcb_connection_t* c) {
  Reply<xcb_xfixes_get_cursor_image_reply_t> cur(
      xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
  if (!cur) return std::nullopt;
  const uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(cur.get());
  const size_t count = size_t(cur->width) * cur->height;
  // Keeps the copy below from reading past a reply that holds fewer pixels than its size says.
  if (size_t(xcb_xfixes_get_cursor_image_cursor_image_length(cur.get())) < count) return std::nullopt;
  CursorNow now;
  now.shape.pixels.assign(pixels, pixels + count);
  now.shape.width = cur->width;
  now.shape.height = cur->height;
  now.shape.xhot = cur->xhot;
  now.shape.yhot = cur->yhot;
  now.x = cur->x;
  now.y = cur->y;
  return now;
}

media::PixelRect cursorRect(const CursorShape& shape, int x, int y) {
  return {x - shape.xhot, y - shape.yhot, shape.width, shape.height};
}

void drawCursor(const CursorShape& shape, int x, int y, const Image& image, int x0, int y0) {
  int cx = x - shape.xhot - x0, cy = y - shape.yhot - y0;
  // Clips to the image: a cursor whose corner falls at column -3 is drawn from column 0, and src
  // below skips its first 3 columns.
  int left = std::max(cx, 0), top = std::max(cy, 0);
  int right = std::min(cx + shape.width, image.width), bottom = std::min(cy + shape.height, image.height);
  if (left >= right || top >= bottom) return;
  // The cursor image is premultiplied ARGB, as the blend wants it.
  const uint8_t* src =
      reinterpret_cast<const uint8_t*>(shape.pixels.data()) + (size_t(top - cy) * size_t(shape.width) + size_t(left - cx)) * 4;
  uint8_t* dst = image.pixels + size_t(top) * size_t(image.stride) + size_t(left) * 4;
  libyuv::ARGBBlend(src, shape.width * 4, dst, image.stride, dst, image.stride, right - left, bottom - top);
}

bool DrawnCursor::redrawn(xcb_connection_t* c) const {
  std::optional<CursorNow> now = cursorNow(c);
  if (!now) return false;
  return shape_ && !(now->shape == *shape_);
}

media::Region DrawnCursor::update(xcb_connection_t* c, xcb_window_t root, int x0, int y0, int w, int h) {
  std::optional<xcb_query_pointer_cookie_t> where;
  // With a known shape and shape events the position is enough, which spares fetching the image;
  // otherwise the image request brings both.
  if (shape_ && shapeByEvents_) where = xcb_query_pointer(c, root);
  bool newShape = false;
  if (!where) {
    std::optional<CursorNow> now = cursorNow(c);
    newShape = true;
    if (now) {
      shape_ = std::move(now->shape);
      x_ = now->x;
      y_ = now->y;
    } else {
      shape_.reset();
    }
  } else if (Reply<xcb_query_pointer_reply_t> p{xcb_query_pointer_reply(c, *where, nullptr)}) {
    // If the pointer reply fails, the old position stays.
    x_ = p->root_x;
    y_ = p->root_y;
  }
  std::optional<media::PixelRect> covers;
  if (shape_) covers = capture::clip(cursorRect(*shape_, x_ - x0, y_ - y0), w, h);
  media::Region moved = media::Region::none();
  // Both the old and the new rectangle count as changed, because the old place must get back what
  // the cursor hid. After a fetch they are reported even when shape and place are the same.
  if (newShape || covers != drawn_) {
    if (drawn_) moved.rects.push_back(*drawn_);
    if (covers) moved.rects.push_back(*covers);
  }
  drawn_ = covers;
  return moved;
}

void DrawnCursor::draw(const Image& image, int x0, int y0) const {
  if (shape_) drawCursor(*shape_, x_, y_, image, x0, y0);
}

bool PointerEvents::start(xcb_connection_t* c, xcb_window_t root) {
  const xcb_query_extension_reply_t* xi = xcb_get_extension_data(c, &xcb_input_id);
  if (!xi || !xi->present) return false;
  Reply<xcb_input_xi_query_version_reply_t> v(
      xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
  if (!v || v->major_version < 2) return false;
  struct {
    xcb_input_event_mask_t head;
    uint32_t bits;
  } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
  // The mask words are read from right behind the header, hence the struct; the checked form
  // brings a refusal back here instead of as an event.
  Reply<xcb_generic_error_t> err(xcb_request_check(c, xcb_input_xi_select_events_checked(c, root, 1, &mask.head)));
  if (err) return false;
  xinputOpcode_ = xi->major_opcode;
  const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (fixes && fixes->present) {
    xcb_xfixes_select_cursor_input(c, root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    cursorNotify_ = uint8_t(fixes->first_event + XCB_XFIXES_CURSOR_NOTIFY);
  }
  return true;
}

PointerEvents::Kind PointerEvents::kind(const xcb_generic_event_t* e) const {
  // The top bit marks events sent through SendEvent, so it is masked off. XInput 2 events share
  // one generic type and are told apart by the extension's opcode.
  uint8_t type = e->response_type & 0x7F;
  if (xinputOpcode_ && type == XCB_GE_GENERIC) {
    auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(e);
    if (ge->extension == xinputOpcode_ && ge->event_type == XCB_INPUT_RAW_MOTION) return Kind::motion;
  }
  if (cursorNotify_ && type == cursorNotify_) return Kind::shape;
  return Kind::none;
}

}  // namespace sp::x11
