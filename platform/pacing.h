#pragma once
// When a capture stream's next picture may go out: while changes keep
// coming, pictures go on a steady grid of the minimum frame interval (no
// drift from late wake-ups); after a quiet spell the grid starts anew, an
// interval after the picture that ends it.

#include <cstdint>

namespace sp::capture {

// The earliest time of the picture after one sent at `now` (ns, one clock),
// `next` having been this one's earliest time.
inline int64_t nextOnGrid(int64_t next, int64_t interval, int64_t now) {
  return next + interval > now ? next + interval : now + interval;
}

}  // namespace sp::capture
