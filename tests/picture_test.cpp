// Captured pixels turned upright, as a producer says it turned them.

#include <gtest/gtest.h>
#include <spa/buffer/meta.h>

#include "platform/picture.h"
#include "platform/picture_pool.h"
#include "platform/yuv.h"

#include <algorithm>
#include <deque>
#include <cmath>
#include "platform/portal/buffer_reading.h"

using namespace sp;

namespace {

// The numbers of an image, row by row.
std::vector<std::vector<int>> numbers(const capture::Image& im) {
  std::vector<std::vector<int>> rows;
  for (int y = 0; y < im.height; ++y) {
    rows.emplace_back();
    for (int x = 0; x < im.width; ++x) rows.back().push_back(im.pixels[size_t(y) * size_t(im.stride) + size_t(x) * 4]);
  }
  return rows;
}

// The upright image was 3x2, numbered 00 01 02 / 10 11 12. Each producer's
// transform is applied to it here as the meta's definition says; turning
// the result back must give the upright image.
TEST(Upright, EveryTransformOfTheProducerIsUndone) {
  using Rows = std::vector<std::vector<int>>;
  const Rows upright = {{0, 1, 2}, {10, 11, 12}};
  struct Case {
    uint32_t transform;
    Rows given;  // what the producer sent
  } cases[] = {
      {SPA_META_TRANSFORMATION_None, {{0, 1, 2}, {10, 11, 12}}},
      {SPA_META_TRANSFORMATION_90, {{2, 12}, {1, 11}, {0, 10}}},          // a quarter counter-clockwise
      {SPA_META_TRANSFORMATION_180, {{12, 11, 10}, {2, 1, 0}}},
      {SPA_META_TRANSFORMATION_270, {{10, 0}, {11, 1}, {12, 2}}},
      {SPA_META_TRANSFORMATION_Flipped, {{2, 1, 0}, {12, 11, 10}}},        // mirrored
      {SPA_META_TRANSFORMATION_Flipped90, {{0, 10}, {1, 11}, {2, 12}}},   // mirrored, then a quarter
      {SPA_META_TRANSFORMATION_Flipped180, {{10, 11, 12}, {0, 1, 2}}},
      {SPA_META_TRANSFORMATION_Flipped270, {{12, 2}, {11, 1}, {10, 0}}},
  };
  for (const auto& c : cases) {
    const int h = int(c.given.size()), w = int(c.given[0].size());
    std::vector<uint8_t> px(size_t(w) * size_t(h) * 4, 0);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) px[(size_t(y) * size_t(w) + size_t(x)) * 4] = uint8_t(c.given[size_t(y)][size_t(x)]);
    std::vector<uint8_t> scratch;
    capture::Image back =
        capture::upright(capture::Image{px.data(), w * 4, w, h}, portal::turnOfTransform(c.transform), scratch);
    EXPECT_EQ(numbers(back), upright) << "transform " << c.transform;
  }
  EXPECT_EQ(portal::turnOfTransform(99), capture::Turn{});
}

}  // namespace

namespace {

// 420v from B, G, R to the nearest level, against the definition in double
// precision, on sizes that leave remainders everywhere (the vector path
// takes 16 pixels at a time); only the rows asked for are written.
TEST(ToNV12, EveryLevelIsTheNearestOneAndOnlyTheRowsAskedForAreWritten) {
  struct Case {
    int w, h, top, rows;
  } cases[] = {{1920, 4, 0, 4}, {37, 23, 0, 23}, {64, 16, 6, 7}, {2, 2, 0, 2}, {33, 9, 2, 5}};
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (const auto& c : cases) {
    std::vector<uint8_t> px(size_t(c.w) * size_t(c.h) * 4);
    for (auto& b : px) b = uint8_t(next() >> 24);
    auto out = media::PixelBuffer::make420v(c.w, c.h);
    std::fill(out.storage.begin(), out.storage.end(), uint8_t(7));
    capture::toNV12(px.data() + size_t(c.top) * size_t(c.w) * 4, c.w * 4, out, c.top, c.rows);
    int off = 0, worst = 0;
    auto pixel = [&](int x, int y) { return &px[(size_t(y) * size_t(c.w) + size_t(x)) * 4]; };
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) {
        const uint8_t got = out.planes[0][size_t(y) * size_t(out.strides[0]) + size_t(x)];
        if (y < c.top || y >= c.top + c.rows) {
          ASSERT_EQ(got, 7) << "row " << y << " was written, " << c.w << "x" << c.h;
          continue;
        }
        const uint8_t* p = pixel(x, y);
        const double exact = 16 + (24.966 * p[0] + 128.553 * p[1] + 65.481 * p[2]) / 255;
        const long want = std::lround(exact);
        // Within a hair of half a level, either neighbour is the nearest.
        const bool tie = std::abs(exact - std::floor(exact) - 0.5) < 0.01;
        off += got != want && !tie;
        worst = std::max(worst, int(std::abs(got - want)));
      }
    }
    for (int y = c.top; y < c.top + c.rows; y += 2) {
      for (int x = 0; x < (c.w + 1) / 2; ++x) {
        double b = 0, g = 0, r = 0;
        const int x1 = std::min(2 * x + 1, c.w - 1), y1 = std::min(y + 1, c.top + c.rows - 1);
        for (const uint8_t* p : {pixel(2 * x, y), pixel(x1, y), pixel(2 * x, y1), pixel(x1, y1)}) {
          b += p[0] / 4.0, g += p[1] / 4.0, r += p[2] / 4.0;
        }
        const uint8_t* uv = out.planes[1] + size_t(y / 2) * size_t(out.strides[1]) + size_t(2 * x);
        const long u = std::lround(128 + (-37.797 * r - 74.203 * g + 112 * b) / 255);
        const long v = std::lround(128 + (112 * r - 93.786 * g - 18.214 * b) / 255);
        worst = std::max({worst, int(std::abs(uv[0] - u)), int(std::abs(uv[1] - v))});
      }
    }
    EXPECT_LE(worst, 1) << c.w << "x" << c.h;
    EXPECT_EQ(off, 0) << "luma levels off the nearest, " << c.w << "x" << c.h;
  }
}

}  // namespace

namespace {

// A picture made of one value a row, as a stream would write it.
void paint(media::PixelBuffer& p, const capture::RowSet& rows, uint8_t value) {
  for (const capture::Rows& r : rows) {
    for (int y = r.top; y < r.bottom; ++y) std::fill_n(p.planes[0] + size_t(y) * size_t(p.strides[0]), p.width, value);
    for (int y = r.top / 2; y < (r.bottom + 1) / 2; ++y) {
      std::fill_n(p.planes[1] + size_t(y) * size_t(p.strides[1]), p.width, value);
    }
  }
}

std::vector<int> rowValues(const media::PixelBuffer& p) {
  std::vector<int> v;
  for (int y = 0; y < p.height; ++y) v.push_back(p.planes[0][size_t(y) * size_t(p.strides[0]) + 3]);
  for (int y = 0; y < (p.height + 1) / 2; ++y) v.push_back(p.planes[1][size_t(y) * size_t(p.strides[1]) + 3]);
  return v;
}

// A stream that writes only what changed into each picture it takes: every
// picture taken, whichever it is and however long it was away, holds what
// was published last outside the rows about to be written.
TEST(PicturePool, APictureTakenHoldsTheLastPublishedOutsideWhatChanges) {
  constexpr int w = 8, h = 40;
  auto pool = std::make_shared<capture::PicturePool>(4, w, h);
  media::PixelBuffer screen = media::PixelBuffer::make420v(w, h);  // what the stream has shown
  std::vector<std::shared_ptr<media::PixelBuffer>> held;
  struct Change {
    capture::RowSet rows;
    int keep;  // how many of the newest pictures stay held downstream
  };
  std::vector<Change> changes = {{{{0, h}}, 1}, {{{4, 8}}, 1}, {{{10, 12}, {30, 34}}, 2}, {{{0, 2}}, 2},
                                 {{{38, 40}}, 0}, {{{20, 26}}, 1}, {{{4, 6}}, 2}};
  // Then more publications than the pool remembers, while one picture is
  // held: it comes back far behind and is brought up to date whole.
  for (int i = 0; i < 40; ++i) {
    const int top = i < 10 ? 20 + 2 * i : 2 * (i % 10);
    changes.push_back({{{top, top + 2}}, i == 0 ? 1 : 2});
  }
  changes.push_back({{{10, 14}}, 3});  // it is let go of here, and is then the only free one
  changes.push_back({{{16, 18}}, 3});
  uint8_t value = 1;
  std::shared_ptr<media::PixelBuffer> longHeld;
  for (size_t i = 0; i < changes.size(); ++i, ++value) {
    const Change& c = changes[i];
    auto p = pool->take(c.rows);
    ASSERT_TRUE(p) << "change " << i;
    if (i > 0) {
      // Outside the rows about to change, it is the screen.
      media::PixelBuffer expected = media::PixelBuffer::make420v(w, h);
      std::copy(screen.storage.begin(), screen.storage.end(), expected.storage.begin());
      paint(expected, c.rows, 0);
      media::PixelBuffer got = media::PixelBuffer::make420v(w, h);
      std::copy(p->storage.begin(), p->storage.end(), got.storage.begin());
      paint(got, c.rows, 0);
      ASSERT_EQ(rowValues(got), rowValues(expected)) << "change " << i;
    }
    paint(*p, c.rows, value);
    paint(screen, c.rows, value);
    pool->publish(p, c.rows);
    held.push_back(p);
    if (i == 7) longHeld = p;
    while (held.size() > size_t(c.keep)) held.erase(held.begin());
    if (i == changes.size() - 2) longHeld.reset();
  }
}

// A picture away for any number of publications, from one to more than
// the pool remembers, comes back holding every one of them: each
// publication changes two rows of its own, so a publication left out shows.
TEST(PicturePool, APictureAwayForAnyNumberOfPublicationsComesBackUpToDate) {
  constexpr int w = 8, h = 2 * 48;
  for (int away = 1; away <= 44; ++away) {
    auto pool = std::make_shared<capture::PicturePool>(3, w, h);
    media::PixelBuffer screen = media::PixelBuffer::make420v(w, h);
    auto first = pool->take({{0, h}});
    paint(*first, {{0, h}}, 1);
    paint(screen, {{0, h}}, 1);
    pool->publish(first, {{0, h}});
    // `first` stays held, and the last two taken after it: the older of
    // those is let go of before each take, and is the one taken again.
    std::deque<std::shared_ptr<media::PixelBuffer>> held;
    for (int k = 0; k < away; ++k) {
      if (held.size() == 2) held.pop_front();
      auto p = pool->take({{2 * k, 2 * k + 2}});
      ASSERT_TRUE(p) << away << " away, publication " << k;
      paint(*p, {{2 * k, 2 * k + 2}}, uint8_t(2 + k));
      paint(screen, {{2 * k, 2 * k + 2}}, uint8_t(2 + k));
      pool->publish(p, {{2 * k, 2 * k + 2}});
      held.push_back(std::move(p));
    }
    first.reset();  // the only free one now
    auto back = pool->take({});
    ASSERT_TRUE(back) << away;
    EXPECT_EQ(rowValues(*back), rowValues(screen)) << "a picture " << away << " publications away";
  }
}

// Pictures held downstream are not handed out again; one let go is.
TEST(PicturePool, NoMoreThanItsDepthAreOut) {
  auto pool = std::make_shared<capture::PicturePool>(2, 4, 4);
  auto a = pool->take({{0, 4}});
  auto b = pool->take({{0, 4}});
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(pool->take({{0, 4}}));
  a.reset();
  EXPECT_TRUE(pool->take({{0, 4}}));
}

}  // namespace
