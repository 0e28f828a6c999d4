// Where a picture changed: regions joined, clipped to the picture, and the
// rows they touch.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/media.h"
#include "platform/picture_pool.h"

using namespace sp;

namespace {

// The extremes of the coordinate type, for rectangles whose right or bottom edge, as a sum,
// doesn't fit in 32 bits.
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

// Keeps the rectangles in the order given, which matters because regions compare as ordered lists.
media::Region rects(std::vector<media::PixelRect> r) { return {false, std::move(r)}; }

// What a failure prints. Not a PrintTo: the other tests print these types
// with gtest's own printer, and one of the two would win at link time.
std::string describe(const media::PixelRect& r) {
  return "{" + std::to_string(r.x) + ", " + std::to_string(r.y) + ", " + std::to_string(r.width) + ", " +
         std::to_string(r.height) + "}";
}
std::string describe(const std::optional<media::PixelRect>& r) { return r ? describe(*r) : "nothing"; }
std::string describe(const media::Region& r) {
  // The rectangles are printed even after "whole", so a region that is flagged whole but still
  // lists some can be told from a proper one in a failure.
  std::string s = r.all ? "whole" : "rects";
  for (const media::PixelRect& rect : r.rects) s += " " + describe(rect);
  return s;
}
// Rows are half-open: [10, 16) holds rows 10 to 15.
std::string describe(const capture::RowSet& rows) {
  std::string s = "rows";
  for (const capture::Rows& r : rows) s += " [" + std::to_string(r.top) + ", " + std::to_string(r.bottom) + ")";
  return s;
}

// Joining appends without sorting or merging, so the result depends on the order of the calls.
// Once either side is whole the list must be empty, as a leftover rectangle would make the region
// unequal to Region::whole().
TEST(Region, AddJoinsAndWholeTakesAll) {
  const media::PixelRect a{1, 2, 3, 4}, b{10, 20, 30, 40}, c{0, 0, 1, 1};
  struct Case {
    const char* name;
    media::Region to, added, want;
  } cases[] = {
      {"none and none: none", media::Region::none(), media::Region::none(), media::Region::none()},
      {"none and rectangles: the rectangles", media::Region::none(), rects({a, b}), rects({a, b})},
      {"rectangles and none: as they were", rects({a}), media::Region::none(), rects({a})},
      {"rectangles and rectangles: all of them, in order", rects({a, b}), rects({c}), rects({a, b, c})},
      {"rectangles and whole: whole, the rectangles gone", rects({a, b}), media::Region::whole(),
       media::Region::whole()},
      {"whole and rectangles: whole", media::Region::whole(), rects({a}), media::Region::whole()},
      {"whole and none: whole", media::Region::whole(), media::Region::none(), media::Region::whole()},
      {"none and whole: whole", media::Region::none(), media::Region::whole(), media::Region::whole()},
      {"whole and whole: whole", media::Region::whole(), media::Region::whole(), media::Region::whole()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // add changes its region in place, so it works on a copy of the const case.
    media::Region r = c.to;
    r.add(c.added);
    EXPECT_EQ(r, c.want) << describe(r) << " against " << describe(c.want);
  }
}

// Equality covers the flag as well as the list: whole and none both list nothing and differ only
// in the flag.
TEST(Region, EqualWhenBothAllAndRectanglesAre) {
  const media::PixelRect a{1, 2, 3, 4};
  struct Case {
    const char* name;
    media::Region left, right;
    bool equal;
  } cases[] = {
      {"whole is everything and lists nothing", media::Region::whole(), {true, {}}, true},
      {"none is nothing and lists nothing", media::Region::none(), {false, {}}, true},
      {"whole is not none", media::Region::whole(), media::Region::none(), false},
      {"the same rectangles", rects({a, {5, 6, 7, 8}}), rects({a, {5, 6, 7, 8}}), true},
      {"rectangles one field apart", rects({a}), rects({{1, 2, 3, 5}}), false},
      {"rectangles are not none", rects({a}), media::Region::none(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.left == c.right, c.equal);
    // Compared the other way round too, since equality must not depend on which side a region
    // stands.
    EXPECT_EQ(c.right == c.left, c.equal);
  }
}

// In a picture of 100 x 50.
TEST(Clip, ARectangleLessWhatLiesOutsideThePicture) {
  // The result is the overlap with the picture, or nothing when that has no area. {-5, -8, 10, 10}
  // spans columns -5 to 5 and rows -8 to 2, which leaves {0, 0, 5, 2}. A rectangle that starts at
  // x = 100 only touches the edge and is dropped. With x = 50 and a width of kMax the right edge
  // is past the 32-bit range, yet the answer must be a width of 50, so the sum must not wrap.
  struct Case {
    const char* name;
    media::PixelRect rect;
    std::optional<media::PixelRect> want;
  } cases[] = {
      {"inside: as it is", {10, 10, 20, 20}, media::PixelRect{10, 10, 20, 20}},
      {"the whole picture", {0, 0, 100, 50}, media::PixelRect{0, 0, 100, 50}},
      {"the last pixel", {99, 49, 1, 1}, media::PixelRect{99, 49, 1, 1}},
      {"over the top left corner", {-5, -8, 10, 10}, media::PixelRect{0, 0, 5, 2}},
      {"over the bottom right corner", {90, 45, 20, 20}, media::PixelRect{90, 45, 10, 5}},
      {"over every edge", {-10, -10, 200, 200}, media::PixelRect{0, 0, 100, 50}},
      {"beside the right edge", {100, 0, 5, 5}, std::nullopt},
      {"beside the left edge", {-5, 0, 5, 5}, std::nullopt},
      {"below the bottom edge", {0, 50, 5, 5}, std::nullopt},
      {"above the top edge", {0, -5, 5, 5}, std::nullopt},
      {"no width", {10, 10, 0, 5}, std::nullopt},
      {"no height", {10, 10, 5, 0}, std::nullopt},
      {"a negative width", {10, 10, -5, 5}, std::nullopt},
      {"a negative height", {10, 10, 5, -5}, std::nullopt},
      {"right and bottom edges past INT32_MAX", {50, 10, kMax, kMax}, media::PixelRect{50, 10, 50, 40}},
      {"from INT32_MAX on", {kMax, kMax, kMax, kMax}, std::nullopt},
      {"from INT32_MIN, ending left of the picture", {kMin, kMin, kMax, kMax}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = capture::clip(c.rect, 100, 50);
    EXPECT_EQ(got, c.want) << describe(got) << " against " << describe(c.want);
  }
}

// In a picture of 100 x 50.
TEST(Clip, ARegionLessWhatLiesOutsideThePicture) {
  // Each rectangle is clipped by itself and the survivors keep their order. {95, 45, 10, 10}
  // reaches to 105 and 55 and is cut to 5 by 5. When no rectangle survives, the result must equal
  // none, not a region that lists empty rectangles.
  struct Case {
    const char* name;
    media::Region region, want;
  } cases[] = {
      {"whole stays whole", media::Region::whole(), media::Region::whole()},
      {"none stays none", media::Region::none(), media::Region::none()},
      {"inside: as it is, in order", rects({{10, 10, 5, 5}, {0, 0, 1, 1}}), rects({{10, 10, 5, 5}, {0, 0, 1, 1}})},
      {"partly outside: trimmed", rects({{-5, -5, 10, 10}, {95, 45, 10, 10}}), rects({{0, 0, 5, 5}, {95, 45, 5, 5}})},
      {"outside or empty: dropped, the rest in order",
       rects({{200, 0, 5, 5}, {1, 1, 2, 2}, {0, 0, 0, 5}, {3, 3, -1, 4}, {4, 4, 1, 1}}),
       rects({{1, 1, 2, 2}, {4, 4, 1, 1}})},
      {"nothing left: none", rects({{200, 0, 5, 5}, {0, 0, 0, 0}}), media::Region::none()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const media::Region got = capture::clip(c.region, 100, 50);
    EXPECT_EQ(got, c.want) << describe(got) << " against " << describe(c.want);
  }
}

// One chroma row covers two luma rows, so a range's top is rounded down to an even row and its
// bottom up, then held to the picture's height. Rows 11 to 15 become [10, 16). In a picture of 101
// rows, row 100 gives [100, 101), because the pair's second row doesn't exist.
TEST(RowsOf, TheRowsARegionTouchesOnWholeChromaRows) {
  // Ranges come out sorted from the top and joined where they overlap or touch, whatever the order
  // of the rectangles. Joining has to follow the widening: rows 2 and 5 alone lie apart, but widen
  // to [2, 4) and [4, 6), which meet and give [2, 6). [2, 4) and [6, 8) stay two ranges, since
  // rows 4 and 5 between them are untouched. A rectangle from kMin with height kMax ends at -1,
  // above the picture, and adds nothing.
  struct Case {
    const char* name;
    media::Region region;
    int32_t height;
    capture::RowSet rows;
  } cases[] = {
      {"whole, of an odd picture", media::Region::whole(), 101, {{0, 101}}},
      {"whole, of an even picture", media::Region::whole(), 100, {{0, 100}}},
      {"whole, whatever it lists", {true, {{0, 10, 4, 4}}}, 101, {{0, 101}}},
      {"whole, of a picture with no rows", media::Region::whole(), 0, {}},
      {"none", media::Region::none(), 101, {}},
      {"one rectangle, on even rows", rects({{5, 10, 20, 6}}), 101, {{10, 16}}},
      {"odd edges widened to even rows", rects({{0, 11, 8, 4}}), 101, {{10, 16}}},
      {"one odd row, widened to its pair", rects({{0, 11, 4, 1}}), 101, {{10, 12}}},
      {"the odd last row, within the picture", rects({{0, 100, 4, 1}}), 101, {{100, 101}}},
      {"several, overlapping or touching, joined", rects({{0, 40, 4, 10}, {9, 2, 4, 4}, {0, 46, 4, 10}, {0, 6, 1, 2}}),
       101, {{2, 8}, {40, 56}}},
      {"meeting once widened, joined", rects({{0, 2, 4, 1}, {0, 5, 4, 1}}), 101, {{2, 6}}},
      {"two rows apart, kept apart", rects({{0, 6, 4, 2}, {0, 2, 4, 2}}), 101, {{2, 4}, {6, 8}}},
      {"partly above and below the picture, clipped", rects({{0, -5, 4, 9}, {0, 98, 4, 50}}), 101, {{0, 4}, {98, 101}}},
      {"wholly outside, or empty", rects({{0, 101, 4, 4}, {0, -10, 4, 5}, {0, 20, 0, 4}, {0, 30, 4, 0}}), 101, {}},
      {"negative sizes", rects({{0, 20, -4, 4}, {0, 30, 4, -4}}), 101, {}},
      {"the bottom edge past INT32_MAX", rects({{0, 50, 4, kMax}}), 101, {{50, 101}}},
      {"from INT32_MAX on", rects({{0, kMax - 1, 4, 10}}), 101, {}},
      {"from INT32_MIN, ending above the picture", rects({{0, kMin, 4, kMax}}), 101, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the height is passed: a rectangle's x has no part in the result, though one without
    // width still counts as empty.
    const capture::RowSet got = capture::rowsOf(c.region, c.height);
    EXPECT_EQ(got, c.rows) << describe(got) << " against " << describe(c.rows);
  }
}

}  // namespace
