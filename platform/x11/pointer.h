#pragma once
// When the pointer is looked at. The pointer moves without Damage events.
// With the cursor shown it is looked at each interval while it moves; at
// rest, at once when the server reports motion (at most once an interval),
// and otherwise only every kRestingLook: pointers moved through XTest
// (remote desktops, automation) raise no motion events.

#include <cstdint>

#include "platform/x11/cursor.h"

namespace sp::x11 {

class PointerWatch {
 public:
  // Asks the server for the pointer's motion and cursor changes on `root`;
  // false when it cannot report motion, and the pointer is looked at each
  // interval.
  bool start(xcb_connection_t* c, xcb_window_t root);
  bool byEvents() const { return byEvents_; }
  // What `e` says of the pointer; motion is kept for the next look.
  PointerEvents::Kind take(const xcb_generic_event_t* e);

  // Looks are timed from `now` on, for pictures `interval` apart.
  void begin(int64_t interval, int64_t now);
  int64_t nextLook() const;
  struct Look {
    bool moved = false;
    bool shapeDue = false;  // time to look at the cursor's image too
  };
  // Looks at the pointer at `now`.
  Look look(int64_t now);

 private:
  bool moved();

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  PointerEvents events_;
  bool byEvents_ = false;  // else the pointer is looked at each interval
  bool stirred_ = false;   // motion reported since the pointer was last looked at
  int16_t x_ = -1, y_ = -1;
  int64_t interval_ = 0, restingLook_ = 0;
  int64_t lastLook_ = 0, lastMove_ = 0, lastShapeLook_ = 0;
};

}  // namespace sp::x11
