// The X11 stream's damage tracking without a server: reported rectangles
// brought into the picture, and what the pictures have not shown yet.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/x11/damage.h"

using namespace sp;

namespace {

// Text for failure messages: "whole" or "rects", then each rectangle as {x, y, width, height}.
// Rectangles are printed even when `all` is set, so a region that carries both shows up.
std::string describe(const media::Region& r) {
  std::string s = r.all ? "whole" : "rects";
  for (const media::PixelRect& rect : r.rects) {
    s += " {" + std::to_string(rect.x) + ", " + std::to_string(rect.y) + ", " + std::to_string(rect.width) + ", " +
         std::to_string(rect.height) + "}";
  }
  return s;
}

// A region that is not whole; `rects({})` therefore stands for "nothing changed".
media::Region rects(std::vector<media::PixelRect> r) { return {false, std::move(r)}; }

// Each wanted rectangle is the reported one less the picture's corner, then cut to 0..w by 0..h.
// With the corner at 4, 6, {0, 0, 10, 10} starts at -4, -6 and keeps 6 x 4 at the origin. One with
// nothing left is dropped, not kept with a zero size.
TEST(X11Damage, ReportedRectanglesLandInThePicture) {
  struct Case {
    const char* what;
    std::vector<xcb_rectangle_t> reported;
    int x0, y0, w, h;
    media::Region want;
  };
  const Case cases[] = {
      {"none reported", {}, 0, 0, 100, 50, rects({})},
      {"inside, no offset", {{10, 20, 30, 5}}, 0, 0, 100, 50, rects({{10, 20, 30, 5}})},
      {"moved by the picture's corner", {{10, 20, 30, 5}}, 4, 8, 100, 50, rects({{6, 12, 30, 5}})},
      {"cut at the right and bottom", {{90, 45, 30, 20}}, 0, 0, 100, 50, rects({{90, 45, 10, 5}})},
      {"cut at the corner it lies left of", {{0, 0, 10, 10}}, 4, 6, 100, 50, rects({{0, 0, 6, 4}})},
      {"wholly left of the picture", {{0, 0, 10, 10}}, 10, 0, 100, 50, rects({})},
      {"wholly below the picture", {{0, 60, 10, 10}}, 0, 10, 100, 50, rects({})},
      {"a window's border: negative corner", {{0, 0, 8, 8}}, -2, -2, 100, 50, rects({{2, 2, 8, 8}})},
      {"several, one outside, order kept",
       {{1, 1, 2, 2}, {500, 1, 2, 2}, {3, 40, 4, 4}},
       0,
       0,
       100,
       50,
       rects({{1, 1, 2, 2}, {3, 40, 4, 4}})},
  };
  for (const Case& c : cases) {
    // For the case with none reported the count is 0 and `data()` may be null.
    media::Region got = x11::inPicture(c.reported.data(), int(c.reported.size()), c.x0, c.y0, c.w, c.h);
    EXPECT_EQ(got, c.want) << c.what << ": got " << describe(got) << ", want " << describe(c.want);
  }
}

// Two states are followed apart: `add` records a region without making the tracker dirty, `touch`
// makes it dirty without a region, `all` does both, `clean` ends only the dirtiness, and `shown`
// ends both.
TEST(X11Damage, WhatNoPictureShowedYet) {
  enum class Op { touch, all, add, clean, shown };
  struct Case {
    const char* what;
    std::vector<Op> ops;
    bool dirty;
    media::Region unshown;
  };
  const Case cases[] = {
      {"a new tracker: the whole source, dirty", {}, true, media::Region::whole()},
      {"shown: nothing left, clean", {Op::shown}, false, rects({})},
      {"a change after a picture", {Op::shown, Op::add}, false, rects({{1, 2, 3, 4}})},
      {"touched after a picture", {Op::shown, Op::touch}, true, rects({})},
      {"all after a picture", {Op::shown, Op::add, Op::all}, true, media::Region::whole()},
      {"clean keeps what is unshown", {Op::shown, Op::add, Op::touch, Op::clean}, false, rects({{1, 2, 3, 4}})},
      {"changes add up", {Op::shown, Op::add, Op::add}, false, rects({{1, 2, 3, 4}, {1, 2, 3, 4}})},
      {"shown twice", {Op::all, Op::shown, Op::add, Op::shown}, false, rects({})},
  };
  for (const Case& c : cases) {
    // A new tracker for each case starts whole and dirty, so cases about a single change call
    // `shown` first.
    x11::DamageTracker t;
    for (Op op : c.ops) {
      switch (op) {
        case Op::touch: t.touch(); break;
        case Op::all: t.all(); break;
        // The same rectangle each time: two adds must leave it listed twice, not merged.
        case Op::add: t.add(rects({{1, 2, 3, 4}})); break;
        case Op::clean: t.clean(); break;
        case Op::shown: t.shown(); break;
      }
    }
    EXPECT_EQ(t.dirty(), c.dirty) << c.what;
    EXPECT_EQ(t.unshown(), c.unshown) << c.what << ": got " << describe(t.unshown()) << ", want "
                                      << describe(c.unshown);
    EXPECT_FALSE(t.active()) << c.what;
  }
}

TEST(X11Damage, ShownGivesWhatItShowed) {
  x11::DamageTracker t;
  // Takes the initial whole region away, so that the next result holds the two added rectangles
  // alone.
  EXPECT_EQ(t.shown(), media::Region::whole());
  t.add(rects({{5, 6, 7, 8}}));
  t.add(rects({{0, 0, 1, 1}}));
  EXPECT_EQ(t.shown(), rects({{5, 6, 7, 8}, {0, 0, 1, 1}}));
  // Nothing was added since the last call, which emptied the region as it returned it.
  EXPECT_EQ(t.shown(), rects({}));
}

}  // namespace
