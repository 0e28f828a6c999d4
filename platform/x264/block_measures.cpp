/*
 * Compares pictures with a kept copy of earlier ones, one 16x16 macroblock at a time, and measures
 * how much they hold or differ. A mask with one byte a macroblock, row by row, links the methods:
 * macroblocks() fills it from a region, changed() clears the entries that prove unchanged, and the
 * others read it to pick their blocks. The kept luma and interleaved chroma are packed at the
 * picture's width, so offsets into them use width_ while those into a picture use its strides.
 * Until the first keep() there is nothing to compare with, and changed() falls back on
 * intraCost().
 */
#include "platform/x264/block_measures.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/x264/squared_error.h"

namespace sp::x264 {

BlockMeasures::BlockMeasures(int width, int height)
    : width_(width),
      height_(height),
      mbWidth_((width + 15) / 16),
      mbHeight_((height + 15) / 16),
      luma_(size_t(width) * size_t(height)),
      chroma_(size_t(width) * size_t(height / 2)) {}

void BlockMeasures::macroblocks(const media::Region& region, std::vector<uint8_t>& mask) const {
  mask.assign(count(), region.all ? 1 : 0);
  if (region.all) return;
  for (const media::PixelRect& r : region.rects) {
    const int x0 = std::max(0, r.x / 16), y0 = std::max(0, r.y / 16);
    // The far edges round up, so a partly touched macroblock counts: x 10 and width 10 give
    // columns 0 and 1. The fill ends at the larger of x0 and x1, so a rectangle outside the
    // picture gives an empty range and not a reversed one.
    const int x1 = std::min(mbWidth_, (r.x + r.width + 15) / 16), y1 = std::min(mbHeight_, (r.y + r.height + 15) / 16);
    for (int y = y0; y < y1; ++y)
      std::fill(mask.begin() + y * mbWidth_ + x0, mask.begin() + y * mbWidth_ + std::max(x0, x1), 1);
  }
}

double BlockMeasures::changed(const media::PixelBuffer& picture, std::vector<uint8_t>& mask) const {
  if (!kept_) return intraCost(picture, mask);
  double cost = 0;
  for (int my = 0; my < mbHeight_; ++my) {
    for (int mx = 0; mx < mbWidth_; ++mx) {
      uint8_t& m = mask[size_t(my * mbWidth_ + mx)];
      if (!m) continue;
      const int x0 = mx * 16, y0 = my * 16, w = std::min(16, width_ - x0), h = std::min(16, height_ - y0);
      const uint8_t* now = picture.planes[0] + size_t(y0) * size_t(picture.strides[0]) + size_t(x0);
      const uint8_t* was = luma_.data() + size_t(y0) * size_t(width_) + size_t(x0);
      // Every fourth row tells most changes and their size; a block whose
      // rows there are the same is read whole, to tell it as it is.
      const int sampled = (h + kRowStep - 1) / kRowStep;
      double luma = absoluteDifference(now, picture.strides[0] * kRowStep, was, width_ * kRowStep, w, sampled);
      if (luma != 0) {
        // Scales the sampled rows up to the block's height: 4 rows of 16 count fourfold, and 2
        // rows of a bottom block 6 high count threefold.
        luma *= double(h) / double(sampled);
      } else {
        luma = absoluteDifference(now, picture.strides[0], was, width_, w, h);
      }
      // Chroma is read only where all the luma is equal. A block that differs in chroma alone
      // stays marked but adds nothing to the cost, so a cost of 0 does not mean an empty mask.
      if (luma == 0) {
        // Chroma rows of this macroblock: w bytes of interleaved U and V, h / 2 rows.
        const uint32_t chroma =
            absoluteDifference(picture.planes[1] + size_t(y0 / 2) * size_t(picture.strides[1]) + size_t(x0),
                               picture.strides[1], chroma_.data() + size_t(y0 / 2) * size_t(width_) + size_t(x0),
                               width_, w, h / 2);
        if (chroma == 0) m = 0;
      }
      cost += luma;
    }
  }
  return cost;
}

void BlockMeasures::keep(const media::PixelBuffer& picture, const std::vector<uint8_t>& mask) {
  if (!kept_) {
    // Nothing kept yet: what is not marked is not known either.
    for (int y = 0; y < height_; ++y)
      std::memcpy(luma_.data() + size_t(y) * size_t(width_), picture.planes[0] + size_t(y) * size_t(picture.strides[0]),
                  size_t(width_));
    for (int y = 0; y < height_ / 2; ++y)
      std::memcpy(chroma_.data() + size_t(y) * size_t(width_), picture.planes[1] + size_t(y) * size_t(picture.strides[1]),
                  size_t(width_));
    kept_ = true;
    return;
  }
  for (int my = 0; my < mbHeight_; ++my) {
    for (int mx = 0; mx < mbWidth_; ++mx) {
      if (!mask[size_t(my * mbWidth_ + mx)]) continue;
      // Runs of marked macroblocks are copied row by row at once.
      int end = mx;
      while (end < mbWidth_ && mask[size_t(my * mbWidth_ + end)]) ++end;
      const int x0 = mx * 16, w = std::min(end * 16, width_) - x0;
      for (int y = my * 16; y < std::min(my * 16 + 16, height_); ++y)
        std::memcpy(luma_.data() + size_t(y) * size_t(width_) + size_t(x0),
                    picture.planes[0] + size_t(y) * size_t(picture.strides[0]) + size_t(x0), size_t(w));
      for (int y = my * 8; y < std::min(my * 8 + 8, height_ / 2); ++y)
        std::memcpy(chroma_.data() + size_t(y) * size_t(width_) + size_t(x0),
                    picture.planes[1] + size_t(y) * size_t(picture.strides[1]) + size_t(x0), size_t(w));
      // The loop's own increment then lands on end, which is past the row or known to be unmarked.
      mx = end - 1;
    }
  }
}

double BlockMeasures::intraCost(const media::PixelBuffer& picture, const std::vector<uint8_t>& mask) const {
  double cost = 0;
  for (int my = 0; my < mbHeight_; ++my) {
    for (int mx = 0; mx < mbWidth_; ++mx) {
      if (!mask[size_t(my * mbWidth_ + mx)]) continue;
      const int x0 = mx * 16, y0 = my * 16, w = std::min(16, width_ - x0), h = std::min(16, height_ - y0);
      uint32_t sum = 0;
      uint64_t squares = 0;
      for (int y = 0; y < h; ++y) {
        const uint8_t* p = picture.planes[0] + size_t(y0 + y) * size_t(picture.strides[0]) + size_t(x0);
        for (int x = 0; x < w; ++x) {
          sum += p[x];
          squares += uint32_t(p[x]) * p[x];
        }
      }
      const double n = double(w * h);
      // The squares less sum * sum / n are the squared deviations from the mean: 128 samples of
      // 100 and 128 of 110 give 6400, whose root is 80; a flat block gives 0. The clamp keeps
      // rounding from handing the root a negative.
      cost += std::sqrt(std::max(0.0, double(squares) - double(sum) * double(sum) / n));
    }
  }
  return cost;
}

void BlockMeasures::error(const media::PixelBuffer& picture, const uint8_t* recon, int reconStride,
                          const std::vector<uint8_t>& mask, std::vector<uint32_t>& error) const {
  for (int my = 0; my < mbHeight_; ++my) {
    for (int mx = 0; mx < mbWidth_; ++mx) {
      const size_t i = size_t(my * mbWidth_ + mx);
      // Entries of unmarked macroblocks keep what they held; error is not resized here, so it must
      // already have count() entries.
      if (!mask[i]) continue;
      const int x0 = mx * 16, y0 = my * 16;
      error[i] = squaredError(picture.planes[0] + size_t(y0) * size_t(picture.strides[0]) + size_t(x0),
                              picture.strides[0], recon + size_t(y0) * size_t(reconStride) + size_t(x0), reconStride,
                              std::min(16, width_ - x0), std::min(16, height_ - y0));
    }
  }
}

}  // namespace sp::x264
