/*
 * Checks how single macroblocks bypass the encoder as raw samples, in three steps that stand or
 * fall together. A mask with one byte per macroblock first goes to the decision whether the
 * picture may be written raw, then to the copy that puts the same blocks into a second picture.
 * The last test checks the encoder settings under which such a copy is enough for later
 * prediction. Masks share one layout, row by row and kW entries to a row, so a block's index is y
 * * kW + x.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/x264/parameters.h"
#include "platform/x264/raw_blocks.h"
#include "video/encoder.h"

using namespace sp;

namespace {

// A picture of 10 x 8 macroblocks.
constexpr int kW = 10, kH = 8;

// Block {4, 3} sets entry 3 * 10 + 4 = 34. Coordinates aren't checked: an x of kW or more would
// mark a block in the next row.
std::vector<uint8_t> marked(std::initializer_list<std::pair<int, int>> blocks) {
  std::vector<uint8_t> m(kW * kH, 0);
  for (auto [x, y] : blocks) m[size_t(y * kW + x)] = 1;
  return m;
}

TEST(RawBlocks, AFewInnerMacroblocksThatTheBudgetPaysForGoRaw) {
  const double enough = 1e9;
  std::vector<uint8_t> sixteen(kW * kH, 0), seventeen;
  // Fills columns 1 to 8 of rows 1 and 2, so all sixteen blocks stay clear of the picture's edge.
  for (int i = 0; i < 16; ++i) sixteen[size_t((1 + i / 8) * kW + 1 + i % 8)] = 1;
  seventeen = sixteen;
  // Row 3, column 4 is an inner block too, so only the count can turn the answer to false.
  seventeen[size_t(3 * kW + 4)] = 1;
  // Each edge case also marks {4, 3}, which passes alone, so the refusal must come from the edge
  // block. The last two cases show that the budget is inclusive: exactly the cost of two blocks
  // passes, one less fails.
  struct Case {
    const char* what;
    std::vector<uint8_t> mask;
    double budget;
    bool raw;
  } cases[] = {
      {"one inner block", marked({{4, 3}}), enough, true},
      {"the inner corners", marked({{1, 1}, {8, 1}, {1, 6}, {8, 6}}), enough, true},
      {"nothing", marked({}), enough, false},
      {"the top row", marked({{4, 3}, {4, 0}}), enough, false},
      {"the bottom row", marked({{4, 3}, {4, kH - 1}}), enough, false},
      {"the left column", marked({{4, 3}, {0, 4}}), enough, false},
      {"the right column", marked({{4, 3}, {kW - 1, 4}}), enough, false},
      {"sixteen blocks", sixteen, enough, true},
      {"seventeen blocks", seventeen, enough, false},
      {"two blocks, the budget of two", marked({{4, 3}, {5, 3}}), 2 * x264::kRawBlockBits, true},
      {"two blocks, the budget short of two", marked({{4, 3}, {5, 3}}), 2 * x264::kRawBlockBits - 1, false},
  };
  for (const Case& c : cases) EXPECT_EQ(x264::writtenRaw(c.mask, kW, kH, c.budget), c.raw) << c.what;
}

// Only the marked macroblocks are copied, each whole, luma and chroma, to
// where they stand in a picture of other strides.
TEST(RawBlocks, TheMarkedMacroblocksAreCopiedWholeIntoThePictureOfOtherStrides) {
  const int w = kW * 16, h = kH * 16;
  media::PixelBuffer from = media::PixelBuffer::make420v(w, h);
  // Values run from 1 to 251 and are never 0, so a zero in the target can only mean that nothing
  // was copied there.
  for (size_t i = 0; i < from.storage.size(); ++i) from.storage[i] = uint8_t(1 + i % 251);
  const int strides[2] = {w + 64, w + 32};
  std::vector<uint8_t> luma(size_t(strides[0]) * h, 0), chroma(size_t(strides[1]) * h / 2, 0);
  uint8_t* const planes[2] = {luma.data(), chroma.data()};
  const std::vector<uint8_t> mask = marked({{2, 1}, {7, 5}});
  x264::copyBlocks(from, mask, kW, planes, strides);
  for (int p = 0; p < 2; ++p)
    for (int y = 0; y < (p ? h / 2 : h); ++y)
      for (int x = 0; x < w; ++x) {
        // A chroma row stands for two luma rows, hence the shift of y; x needs none, as a chroma
        // row is as many bytes wide as a luma row. Chroma row 8, byte 32 gives 16 / 16 * 10 + 2 =
        // 12, block {2, 1}.
        const bool in = mask[size_t((y << p) / 16 * kW + x / 16)];
        const uint8_t got = planes[p][size_t(y) * size_t(strides[p]) + size_t(x)];
        const uint8_t want = in ? from.planes[p][size_t(y) * size_t(from.strides[p]) + size_t(x)] : 0;
        ASSERT_EQ(got, want) << "plane " << p << " at " << x << "," << y;
      }
}

// Raw blocks copied into x264's picture are all it predicts from only with
// the settings the session opens it with: one reference, whole-pixel
// motion, progressive pictures.
TEST(RawBlocks, X264TakesThemIntoItsReferenceOnlyWithOneReferenceWholePixelsAndProgressivePictures) {
  const std::optional<x264_param_t> opened = x264::parameters(video::Encoder::config(1920, 1080, 60));
  ASSERT_TRUE(opened);
  EXPECT_TRUE(x264::referenceTakesRaw(*opened)) << "the session's own settings";
  struct Case {
    const char* what;
    void (*change)(x264_param_t&);
  } cases[] = {
      {"two references", [](x264_param_t& p) { p.i_frame_reference = 2; }},
      {"half-pel search", [](x264_param_t& p) { p.analyse.i_subpel_refine = 1; }},
      {"interlaced", [](x264_param_t& p) { p.b_interlaced = 1; }},
      {"fake interlaced", [](x264_param_t& p) { p.b_fake_interlaced = 1; }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that one changed setting alone accounts for the refusal.
    x264_param_t p = *opened;
    c.change(p);
    EXPECT_FALSE(x264::referenceTakesRaw(p)) << c.what;
  }
}

}  // namespace
