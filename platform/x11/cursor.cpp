#include "platform/x11/cursor.h"

#include <algorithm>

#include <libyuv/planar_functions.h>
#include <xcb/xfixes.h>

namespace sp::x11 {

bool haveCursorImages(xcb_connection_t* c) {
  if (!xcb_get_extension_data(c, &xcb_xfixes_id)->present) return false;
  Reply<xcb_xfixes_query_version_reply_t> v(
      xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
  return v != nullptr;
}

void drawCursor(xcb_connection_t* c, const Image& image, int x0, int y0) {
  Reply<xcb_xfixes_get_cursor_image_reply_t> cur(
      xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
  if (!cur) return;
  const uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(cur.get());
  int cx = cur->x - cur->xhot - x0, cy = cur->y - cur->yhot - y0;
  int left = std::max(cx, 0), top = std::max(cy, 0);
  int right = std::min(cx + int(cur->width), image.width), bottom = std::min(cy + int(cur->height), image.height);
  if (left >= right || top >= bottom) return;
  // The cursor image is premultiplied ARGB, as the blend wants it.
  const uint8_t* src =
      reinterpret_cast<const uint8_t*>(pixels) + (size_t(top - cy) * cur->width + size_t(left - cx)) * 4;
  uint8_t* dst = image.pixels + size_t(top) * size_t(image.stride) + size_t(left) * 4;
  libyuv::ARGBBlend(src, int(cur->width) * 4, dst, image.stride, dst, image.stride, right - left, bottom - top);
}

}  // namespace sp::x11
