// Which damaged macroblocks really changed, and by how much.

#include "platform/x264/block_measures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

using namespace sp;

namespace {

// A 48x40 picture (3x3 macroblocks, the last row of them 8 rows high) of a
// texture that differs from pixel to pixel (its luma within 20-219).
media::PixelBuffer texture() {
  media::PixelBuffer p = media::PixelBuffer::make420v(48, 40);
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) p.planes[0][y * p.strides[0] + x] = uint8_t(20 + (x * 7 + y * 13) % 200);
  for (int y = 0; y < p.height / 2; ++y)
    for (int x = 0; x < p.width; ++x) p.planes[1][y * p.strides[1] + x] = uint8_t(x * 5 + y * 3 + 64);
  return p;
}

// Measures that keep the texture as coded last.
x264::BlockMeasures keptTexture() {
  x264::BlockMeasures m(48, 40);
  std::vector<uint8_t> mask;
  m.macroblocks(media::Region::whole(), mask);
  m.keep(texture(), mask);
  return m;
}

}  // namespace

// A block counts as unchanged only when every luma and chroma sample is as
// it was kept; a change on any one row (those the measure reads or not) or
// in chroma alone keeps it marked. The measure of a block that changed all
// over is its sum of absolute differences, a few per cent either way.
TEST(BlockMeasures, OnlyBlocksThatAreAsTheyWereKeptAreUnmarked) {
  struct Case {
    const char* what;
    int plane, x, y, by;  // the sample changed, by how much (0: none)
    bool marked;
  } cases[] = {
      {"nothing changed", 0, 0, 0, 0, false},
      {"a luma row the measure reads", 0, 20, 16, 9, true},
      {"a luma row between those", 0, 21, 19, 1, true},
      {"the last row of a short block", 0, 40, 39, 3, true},
      {"chroma alone", 1, 33, 10, 1, true},
  };
  for (const Case& c : cases) {
    x264::BlockMeasures m = keptTexture();
    std::vector<uint8_t> mask;
    media::PixelBuffer now = texture();
    if (c.by) now.planes[c.plane][c.y * now.strides[c.plane] + c.x] += uint8_t(c.by);
    m.macroblocks(media::Region::whole(), mask);
    const double measure = m.changed(now, mask);
    const int block = c.plane == 0 ? (c.y / 16) * 3 + c.x / 16 : (c.y / 8) * 3 + c.x / 16;
    for (int i = 0; i < 9; ++i) {
      EXPECT_EQ(mask[size_t(i)] != 0, c.marked && i == block) << c.what << ": block " << i;
    }
    if (!c.marked) {
      EXPECT_EQ(measure, 0) << c.what;
    } else if (c.plane == 0) {
      EXPECT_GT(measure, 0) << c.what;
    }
  }

  // Every luma sample of the middle block brighter by 1 to 4.
  x264::BlockMeasures m = keptTexture();
  const media::PixelBuffer kept = texture();
  std::vector<uint8_t> mask;
  media::PixelBuffer now = texture();
  uint32_t exact = 0;
  for (int y = 16; y < 32; ++y)
    for (int x = 16; x < 32; ++x) {
      const int by = 1 + (x * 3 + y) % 4;
      now.planes[0][y * now.strides[0] + x] = uint8_t(now.planes[0][y * now.strides[0] + x] + by);
      exact += uint32_t(std::abs(int(now.planes[0][y * now.strides[0] + x]) - int(kept.planes[0][y * kept.strides[0] + x])));
    }
  m.macroblocks(media::Region::whole(), mask);
  EXPECT_NEAR(m.changed(now, mask), double(exact), 0.1 * exact);
}
