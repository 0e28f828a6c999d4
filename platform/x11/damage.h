#pragma once
// What changed in the captured drawable that no picture has shown yet: the
// XDamage reports, fetched as rectangles through XFixes where the server has
// them, and whatever else the stream says changed (the cursor, a new pixmap).

#include <xcb/xfixes.h>

#include <optional>
#include <utility>

#include "platform/media.h"
#include "platform/x11/connection.h"

namespace sp::x11 {

// The rectangles `rects` of the source, in the picture `w` x `h` whose
// top-left corner is at (x0, y0) of the source; those outside it left out.
media::Region inPicture(const xcb_rectangle_t* rects, int n, int x0, int y0, int w, int h);

class DamageTracker {
 public:
  // Follows the damage of `drawable` when the server has XDamage; with
  // `rects`, the damaged rectangles themselves are fetched into an XFixes
  // region (version 2 and on, which cursor images need too).
  void start(xcb_connection_t* c, xcb_drawable_t drawable, bool rects);
  // Whether the server reports damage: without it every interval is a change.
  bool active() const { return bool(damage_); }
  // True when `e` is a damage report, which makes the source dirty.
  bool take(const xcb_generic_event_t* e);

  // Something changed since the last picture.
  bool dirty() const { return dirty_; }
  void touch() { dirty_ = true; }
  // The whole source changed (a new pixmap).
  void all() {
    dirty_ = true;
    unshown_ = media::Region::whole();
  }
  void add(const media::Region& changed) { unshown_.add(changed); }
  const media::Region& unshown() const { return unshown_; }
  // A picture showed what changed: what it showed, and nothing is dirty now.
  media::Region shown() {
    dirty_ = false;
    return std::exchange(unshown_, media::Region::none());
  }
  // What changed lies outside the picture.
  void clean() { dirty_ = false; }

  // Damage reported from here on is for the next picture: ends what was
  // reported so far and, with `rects` (and the server able to), asks for its
  // rectangles; collect() takes the answer. Apart so that other requests can
  // go out before it comes.
  std::optional<xcb_xfixes_fetch_region_cookie_t> subtract(bool rects);
  // The damage subtract() asked for, in the picture w x h whose top-left
  // corner is at (x0, y0) of the source; the whole picture when its
  // rectangles were not asked for or did not come.
  media::Region collect(std::optional<xcb_xfixes_fetch_region_cookie_t> fetch, int x0, int y0, int w, int h);

 private:
  xcb_connection_t* c_ = nullptr;
  uint8_t event_ = 0;
  Resource damage_;
  Resource damaged_;  // an XFixes region the damage is fetched into, when the server has them
  media::Region unshown_ = media::Region::whole();  // changes no picture has shown yet
  bool dirty_ = true;
};

}  // namespace sp::x11
