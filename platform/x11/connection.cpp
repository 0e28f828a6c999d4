/*
 * Connects to the X server and wraps two lookups, atoms and properties of 32-bit items. A failed
 * lookup comes back as XCB_ATOM_NONE or an empty vector, so the result of atom() can go straight
 * to cardinals().
 */
#include "platform/x11/connection.h"

#include <cstring>

namespace sp::x11 {

Opened openDisplay() {
  Opened o;
  int screenNumber = 0;
  o.conn.reset(xcb_connect(nullptr, &screenNumber));
  if (xcb_connection_has_error(o.conn.get())) {
    o.error = capture::Error{unreachable()};
    return o;
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(o.conn.get()));
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  o.screen = it.data;
  return o;
}

std::string unreachable(const std::string& why) {
  const char* name = std::getenv("DISPLAY");
  return std::string("cannot reach an X server (DISPLAY=") + (name ? name : "") + ")" + (why.empty() ? "" : ": " + why);
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  // The 1 asks only for an atom that already exists, so a name unknown to the server gives
  // XCB_ATOM_NONE.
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
  // The length is in bytes: 12 of them are 3 items.
  v.assign(p, p + xcb_get_property_value_length(r.get()) / 4);
  return v;
}

}  // namespace sp::x11
