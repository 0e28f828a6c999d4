/*
 * Turns XDamage reports into rectangles of a picture. take() marks the source dirty when a report
 * comes; for the next picture subtract() empties the server's damage and asks for its rectangles,
 * and collect() reads them. Without XDamage nothing is created on the server, and collect()
 * answers with the whole picture.
 */
#include "platform/x11/damage.h"

#include <xcb/damage.h>

#include "platform/picture_pool.h"

namespace sp::x11 {

media::Region inPicture(const xcb_rectangle_t* rects, int n, int x0, int y0, int w, int h) {
  media::Region region = media::Region::none();
  for (int i = 0; i < n; ++i) {
    // With the picture's corner at (100, 50), a source rectangle at (90, 60) moves to (-10, 10)
    // before it is clipped.
    media::PixelRect rect{rects[i].x - x0, rects[i].y - y0, rects[i].width, rects[i].height};
    if (auto in = capture::clip(rect, w, h)) region.rects.push_back(*in);
  }
  return region;
}

void DamageTracker::start(xcb_connection_t* c, xcb_drawable_t drawable, bool rects) {
  c_ = c;
  const xcb_query_extension_reply_t* dmg = xcb_get_extension_data(c, &xcb_damage_id);
  if (dmg->present) {
    Reply<xcb_damage_query_version_reply_t> v(
        xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    if (v) event_ = uint8_t(dmg->first_event + XCB_DAMAGE_NOTIFY);
  }
  if (!event_) return;
  damage_ = Resource(c, xcb_generate_id(c), [](xcb_connection_t* c, uint32_t id) { xcb_damage_destroy(c, id); });
  // At this level the server reports once, when damage goes from empty to non-empty, so no further
  // report comes until subtract() has emptied it.
  xcb_damage_create(c, damage_.id(), drawable, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
  if (rects) {
    damaged_ = Resource(c, xcb_generate_id(c), [](xcb_connection_t* c, uint32_t id) { xcb_xfixes_destroy_region(c, id); });
    xcb_xfixes_create_region(c, damaged_.id(), 0, nullptr);
  }
}

bool DamageTracker::take(const xcb_generic_event_t* e) {
  if (!event_ || (e->response_type & 0x7F) != event_) return false;
  dirty_ = true;
  return true;
}

std::optional<xcb_xfixes_fetch_region_cookie_t> DamageTracker::subtract(bool rects) {
  if (!damage_) return std::nullopt;
  const bool fetch = damaged_ && rects;
  // XCB_NONE as the repair region takes off all the damage at once; with fetch, what was taken off
  // replaces the contents of damaged_.
  xcb_damage_subtract(c_, damage_.id(), XCB_NONE, fetch ? damaged_.id() : XCB_NONE);
  if (!fetch) return std::nullopt;
  return xcb_xfixes_fetch_region(c_, damaged_.id());
}

media::Region DamageTracker::collect(std::optional<xcb_xfixes_fetch_region_cookie_t> fetch, int x0, int y0, int w,
                                     int h) {
  if (!fetch) return media::Region::whole();
  Reply<xcb_xfixes_fetch_region_reply_t> r(xcb_xfixes_fetch_region_reply(c_, *fetch, nullptr));
  if (!r) return media::Region::whole();
  return inPicture(xcb_xfixes_fetch_region_rectangles(r.get()), xcb_xfixes_fetch_region_rectangles_length(r.get()), x0,
                   y0, w, h);
}

}  // namespace sp::x11
