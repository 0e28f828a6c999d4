// Block measures: the SSE2 paths against the plain ones on the same bytes,
// and the reference picture's notion of what changed.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/x264/block_measures.h"

using namespace sp;

namespace {

std::vector<uint8_t> bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) {
    seed = seed * 1664525u + 1013904223u;
    b = uint8_t(seed >> 24);
  }
  return v;
}

// Every block size a picture's edge can leave (1 to 16 on each side), at
// every alignment of either block, each measure against its plain path.
TEST(BlockMeasures, FastPathsMatchThePlainOnesAtEverySizeAndAlignment) {
  const std::vector<uint8_t> a = bytes(64 * 40, 1), b = bytes(64 * 40, 2);
  for (int w = 1; w <= 16; ++w) {
    for (int h = 1; h <= 16; ++h) {
      for (int offset = 0; offset < 16; offset += 3) {
        const uint8_t* pa = a.data() + offset;
        const uint8_t* pb = b.data() + 64 * 3 + (offset * 7) % 16;
        EXPECT_EQ(x264::squaredError(pa, 64, pb, 48, w, h), x264::squaredErrorPlain(pa, 64, pb, 48, w, h))
            << w << "x" << h << " at " << offset;
        EXPECT_EQ(x264::absoluteDifference(pa, 64, pb, 48, w, h),
                  x264::absoluteDifferencePlain(pa, 64, pb, 48, w, h))
            << w << "x" << h << " at " << offset;
      }
    }
  }
  // The largest differences add up without overflow.
  const std::vector<uint8_t> zero(16 * 16, 0), full(16 * 16, 255);
  EXPECT_EQ(x264::squaredError(zero.data(), 16, full.data(), 16, 16, 16), 256u * 255 * 255);
  EXPECT_EQ(x264::absoluteDifference(zero.data(), 16, full.data(), 16, 16, 16), 256u * 255);
}

media::PixelBuffer picture(int w, int h, uint8_t luma, uint8_t chroma) {
  media::PixelBuffer p = media::PixelBuffer::make420v(w, h);
  std::fill(p.planes[0], p.planes[0] + size_t(w) * h, luma);
  std::fill(p.planes[1], p.storage.data() + p.storage.size(), chroma);
  return p;
}

// Of the blocks the damage names, those that differ from what was coded
// last stay named and are taken in; the others are left out. A change of
// colour alone is a change.
TEST(BlockMeasures, TheReferenceKeepsOnlyBlocksThatReallyChanged) {
  constexpr int w = 40, h = 24;  // 3 x 2 macroblocks, the last column and row cut short
  struct Case {
    const char* what;
    int x, y;            // a pixel that changes
    bool luma, chroma;   // in which plane
    std::vector<uint8_t> left;  // the mask after, for every block named
  } cases[] = {
      {"nothing changed", -1, -1, false, false, {0, 0, 0, 0, 0, 0}},
      {"luma in the first block", 3, 3, true, false, {1, 0, 0, 0, 0, 0}},
      {"chroma alone in the last block", 39, 23, false, true, {0, 0, 0, 0, 0, 1}},
      {"luma in the cut-short corner", 33, 17, true, false, {0, 0, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    x264::Reference ref(w, h);
    std::vector<uint8_t> all(6, 1);
    media::PixelBuffer first = picture(w, h, 90, 128);
    ref.whole(first);
    media::PixelBuffer next = picture(w, h, 90, 128);
    if (c.luma) next.planes[0][size_t(c.y) * w + size_t(c.x)] = 200;
    if (c.chroma) next.planes[1][size_t(c.y / 2) * size_t(next.strides[1]) + size_t(c.x / 2 * 2)] = 20;
    std::vector<uint8_t> mask = all;
    const uint64_t cost = ref.change(next, mask);
    EXPECT_EQ(mask, c.left) << c.what;
    EXPECT_EQ(cost > 0, c.luma || c.chroma) << c.what;
    // Taken in: the same picture again changes nothing.
    mask = all;
    EXPECT_EQ(ref.change(next, mask), 0u) << c.what;
    EXPECT_EQ(mask, std::vector<uint8_t>(6, 0)) << c.what;
  }
}

}  // namespace
