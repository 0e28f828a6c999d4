/*
 * Builds the listing of displays and windows by asking the server in turn for the root's
 * resources, its monitors and its top-level windows. Each window takes several round trips, and
 * one that goes away in the meantime is left out. Positions are gathered in root pixels and
 * divided by the scale in one last step, so code added before that step must work in pixels.
 */
#include "platform/x11/content.h"

#include <xcb/randr.h>

#include <algorithm>
#include <set>
#include <string>

namespace sp::x11 {

namespace {

// RandR monitors; the whole screen as one display when RandR lists none.
void addDisplays(xcb_connection_t* c, xcb_screen_t* screen, Listing& l) {
  if (xcb_get_extension_data(c, &xcb_randr_id)->present) {
    Reply<xcb_randr_get_monitors_reply_t> r(
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, screen->root, 1), nullptr));
    if (r) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* m = it.data;
        capture::Display d{m->name, m->width, m->height, {}, m->x, m->y};
        if (m->primary && !l.mainDisplayID) l.mainDisplayID = d.displayID;
        l.content.displays.push_back(d);
      }
    }
  }
  if (l.content.displays.empty()) {
    l.content.displays.push_back({1, screen->width_in_pixels, screen->height_in_pixels, "screen", 0, 0});
  }
  // The list has at least one entry here, since the fallback above filled an empty one.
  if (!l.mainDisplayID) l.mainDisplayID = l.content.displays.front().displayID;
}

// Top-level windows: the root's children, and the clients a window manager
// lists (inside its frames).
std::vector<xcb_window_t> topLevelWindows(xcb_connection_t* c, xcb_screen_t* screen) {
  std::vector<xcb_window_t> candidates;
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), nullptr));
  if (tree) {
    auto* kids = xcb_query_tree_children(tree.get());
    candidates.assign(kids, kids + xcb_query_tree_children_length(tree.get()));
  }
  // A window manager that wraps clients in frames makes the frames the root's children, so the
  // clients are found only through this property. Without such wrapping a window can come up
  // twice, and listContent() drops the repeat.
  for (uint32_t w : cardinals(c, screen->root, atom(c, "_NET_CLIENT_LIST"), XCB_ATOM_WINDOW)) candidates.push_back(w);
  return candidates;
}

// The resources the desktop set on the root window (what xrdb loads).
std::string resources(xcb_connection_t* c, xcb_screen_t* screen) {
  Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
      c, xcb_get_property(c, 0, screen->root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 0, 1 << 16), nullptr));
  if (!r || r->format != 8) return {};
  return std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                     size_t(xcb_get_property_value_length(r.get())));
}

// RandR and X11 tell pixels; the listing tells points.
void toPoints(Listing& l) {
  if (l.scale == 1) return;
  for (capture::Display& d : l.content.displays) {
    d.x /= l.scale;
    d.y /= l.scale;
    d.width /= l.scale;
    d.height /= l.scale;
  }
  for (capture::Window& w : l.content.windows) {
    w.frame = {w.frame.x / l.scale, w.frame.y / l.scale, w.frame.width / l.scale, w.frame.height / l.scale};
  }
}

}  // namespace

int scaleOfResources(std::string_view resources) {
  constexpr std::string_view kDpi = "Xft.dpi:";
  for (size_t at = 0; at < resources.size();) {
    size_t end = resources.find('\n', at);
    if (end == std::string_view::npos) end = resources.size();
    std::string_view line = resources.substr(at, end - at);
    // After the last line this lies beyond the size and ends the loop.
    at = end + 1;
    if (line.substr(0, kDpi.size()) != kDpi) continue;
    line.remove_prefix(kDpi.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // Only leading digits count: 192 gives 2, 144 gives 1.5 and so 1, and "120.5" is read as 120.
    double dpi = 0;
    size_t digits = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') {
      dpi = dpi * 10 + (line[digits] - '0');
      ++digits;
    }
    // More than six digits is taken as no usable setting, which also keeps the cast to int in
    // range.
    if (digits == 0 || digits > 6) return 1;
    return std::max(1, int(dpi / 96));
  }
  return 1;
}

Listing listContent(xcb_connection_t* c, xcb_screen_t* screen, bool onScreenWindowsOnly) {
  Listing l;
  l.scale = scaleOfResources(resources(c, screen));
  addDisplays(c, screen, l);
  std::set<xcb_window_t> seen;
  for (xcb_window_t w : topLevelWindows(c, screen)) {
    if (!seen.insert(w).second) continue;
    Reply<xcb_get_window_attributes_reply_t> a(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
    // A null reply means the window could not be asked, as when it is gone by now; input-only
    // windows have no pixels to capture.
    if (!a || a->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) continue;
    if (onScreenWindowsOnly && a->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr));
    if (!g) continue;
    Reply<xcb_translate_coordinates_reply_t> t(
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, screen->root, 0, 0), nullptr));
    // Geometry is relative to the parent, so a client inside a frame needs its origin translated
    // to the root; the parent's numbers serve only when that fails.
    double x = t ? t->dst_x : g->x, y = t ? t->dst_y : g->y;
    l.content.windows.push_back({w, {x, y, double(g->width), double(g->height)}});
  }
  toPoints(l);
  return l;
}

}  // namespace sp::x11
