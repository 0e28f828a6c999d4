#pragma once
// What the session measures of each macroblock around x264: whether a
// picture's macroblock differs from what was coded there last, how much
// (the rate control's measure of what a picture will cost), and how far
// x264's coding of it stands from its source (refinement's).

#include <cstdint>
#include <vector>

#include "platform/media.h"

namespace sp::x264 {

class BlockMeasures {
 public:
  BlockMeasures(int width, int height);

  int mbWidth() const { return mbWidth_; }
  int mbHeight() const { return mbHeight_; }
  size_t count() const { return size_t(mbWidth_) * size_t(mbHeight_); }

  // The macroblocks `region` touches, as flags, into `mask`.
  void macroblocks(const media::Region& region, std::vector<uint8_t>& mask) const;

  // Of the macroblocks marked in `mask`, unmarks those whose luma and
  // chroma are those last kept (a damaged rectangle that was drawn again as
  // it was); and returns how much the others differ: the sum of absolute
  // differences of their luma, read from every fourth row where those
  // differ (a picture in motion is measured at a quarter of the cost). Before
  // anything was kept, every marked macroblock differs, by its own spread
  // (as intraCost).
  double changed(const media::PixelBuffer& picture, std::vector<uint8_t>& mask) const;

  // Keeps the macroblocks of `picture` marked in `mask` as those coded last.
  void keep(const media::PixelBuffer& picture, const std::vector<uint8_t>& mask);

  // How much the macroblocks marked in `mask` hold on their own: the sum
  // over them of the root of their luma's squared spread about its mean
  // (what coding them without a reference costs, as a rule).
  double intraCost(const media::PixelBuffer& picture, const std::vector<uint8_t>& mask) const;

  // The squared luma error against `picture` of each macroblock marked in
  // `mask`, of a picture `recon` (planes and strides as x264 gives them),
  // into `error`.
  void error(const media::PixelBuffer& picture, const uint8_t* recon, int reconStride,
             const std::vector<uint8_t>& mask, std::vector<uint32_t>& error) const;

 private:
  static constexpr int kRowStep = 4;  // rows a changed block is measured by: one in four

  int width_, height_, mbWidth_, mbHeight_;
  bool kept_ = false;
  std::vector<uint8_t> luma_, chroma_;  // what was kept, rows packed
};

}  // namespace sp::x264
