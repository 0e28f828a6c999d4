#include "platform/x11/pointer.h"

#include <algorithm>

namespace sp::x11 {

namespace {

// A pointer at rest is looked at this often where no motion event came; one
// that has not moved for kStillAfter is at rest.
constexpr int64_t kRestingLook = 100000000;
// The cursor's image can change without an event (a client recolours it):
// one look in this long takes the image too.
constexpr int64_t kShapeLook = 250000000;
constexpr int64_t kStillAfter = 1000000000;

}  // namespace

bool PointerWatch::start(xcb_connection_t* c, xcb_window_t root) {
  c_ = c;
  root_ = root;
  byEvents_ = events_.start(c, root);
  return byEvents_;
}

PointerEvents::Kind PointerWatch::take(const xcb_generic_event_t* e) {
  PointerEvents::Kind kind = byEvents_ ? events_.kind(e) : PointerEvents::Kind::none;
  if (kind == PointerEvents::Kind::motion) stirred_ = true;
  return kind;
}

void PointerWatch::begin(int64_t interval, int64_t now) {
  interval_ = interval;
  restingLook_ = byEvents_ ? std::max(interval, kRestingLook) : interval;
  lastLook_ = now;
  lastMove_ = now - kStillAfter;
  lastShapeLook_ = now;
}

int64_t PointerWatch::nextLook() const {
  bool moving = stirred_ || lastLook_ - lastMove_ < kStillAfter;
  return lastLook_ + (moving ? interval_ : restingLook_);
}

PointerWatch::Look PointerWatch::look(int64_t now) {
  Look look;
  lastLook_ = now;
  stirred_ = false;
  if (moved()) {
    lastMove_ = now;
    look.moved = true;
  }
  if (now - lastShapeLook_ >= kShapeLook) {
    lastShapeLook_ = now;
    look.shapeDue = true;
  }
  return look;
}

bool PointerWatch::moved() {
  Reply<xcb_query_pointer_reply_t> p(xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr));
  if (!p || (p->root_x == x_ && p->root_y == y_)) return false;
  x_ = p->root_x;
  y_ = p->root_y;
  return true;
}

}  // namespace sp::x11
