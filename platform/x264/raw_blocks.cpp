/*
 * Decides whether a change is small enough and far enough from the picture's edges to be written
 * raw, and copies such macroblocks from one picture into another. Both loops turn a row-by-row
 * mask index into a column and a row by mbWidth.
 */
#include "platform/x264/raw_blocks.h"

#include <algorithm>
#include <cstddef>

namespace sp::x264 {

bool referenceTakesRaw(const x264_param_t& p) {
  return p.i_frame_reference <= 1 && p.analyse.i_subpel_refine == 0 && !p.b_interlaced && !p.b_fake_interlaced;
}

bool writtenRaw(const std::vector<uint8_t>& mask, int mbWidth, int mbHeight, double budgetBits) {
  int blocks = 0;
  for (size_t i = 0; i < mask.size(); ++i) {
    if (!mask[i]) continue;
    const int x = int(i % size_t(mbWidth)), y = int(i / size_t(mbWidth));
    if (x == 0 || y == 0 || x == mbWidth - 1 || y >= mbHeight - 1) return false;
    if (++blocks > kMaxRawBlocks) return false;
  }
  // An empty mask is refused. One block needs a budget of 3104 bits, 16 need 49664.
  return blocks > 0 && blocks * kRawBlockBits <= budgetBits;
}

void copyBlocks(const media::PixelBuffer& picture, const std::vector<uint8_t>& mask, int mbWidth,
                uint8_t* const planes[2], const int strides[2]) {
  for (size_t i = 0; i < mask.size(); ++i) {
    if (!mask[i]) continue;
    const size_t x = (i % size_t(mbWidth)) * 16, y = (i / size_t(mbWidth)) * 16;
    for (size_t p = 0; p < 2; ++p) {
      // Interleaved chroma has half the rows but the same 16 bytes a row, so x is used unhalved.
      const size_t rows = p ? 8 : 16, top = p ? y / 2 : y;
      for (size_t r = 0; r < rows; ++r)
        std::copy_n(picture.planes[p] + (top + r) * size_t(picture.strides[p]) + x, 16,
                    planes[p] + ptrdiff_t(top + r) * strides[p] + ptrdiff_t(x));
    }
  }
}

}  // namespace sp::x264
