// Captured pixels turned upright, as a producer says it turned them.

#include <gtest/gtest.h>
#include <spa/buffer/meta.h>

#include "platform/picture.h"
#include "platform/portal/pipewire_stream.h"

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
