#pragma once
// Measures of 16x16 luma blocks: how a picture differs from the one coded
// before it, and how far a coding stands from its source. One macroblock
// at a time, with an SSE2 path where the processor has it and a plain one
// for every other block size.

#include <cstdint>
#include <vector>

#include "platform/media.h"

namespace sp::x264 {

// The sum of squared differences of two blocks of w x h bytes (w, h <= 16).
uint32_t squaredError(const uint8_t* a, int aStride, const uint8_t* b, int bStride, int w, int h);
// The sum of absolute differences of the same.
uint32_t absoluteDifference(const uint8_t* a, int aStride, const uint8_t* b, int bStride, int w, int h);
// The plain paths of both, which the fast ones must match.
uint32_t squaredErrorPlain(const uint8_t* a, int aStride, const uint8_t* b, int bStride, int w, int h);
uint32_t absoluteDifferencePlain(const uint8_t* a, int aStride, const uint8_t* b, int bStride, int w, int h);

// What was last coded, as its source stood, macroblock by macroblock (both
// planes: a change of colour alone is a change): each picture's changed
// blocks are measured against it, and then taken into it.
class Reference {
 public:
  Reference(int width, int height);
  int mbWidth() const { return mbWidth_; }
  int mbHeight() const { return mbHeight_; }

  // The blocks marked in `mask` that differ from the reference stay marked,
  // the others are cleared (the damage named them, but they did not
  // change); those that differ are taken in. Returns the sum of their
  // absolute differences, luma and chroma: what the change costs to code.
  uint64_t change(const media::PixelBuffer& picture, std::vector<uint8_t>& mask);
  // The whole picture taken in, as a key frame codes it; returns the sum of
  // each block's absolute differences from its own mean: what it costs to
  // code with no reference.
  uint64_t whole(const media::PixelBuffer& picture);

 private:
  void take(const media::PixelBuffer& picture, int mx, int my);
  int width_, height_, mbWidth_, mbHeight_;
  int chromaStride_;  // bytes a row of the interleaved chroma plane
  std::vector<uint8_t> luma_, chroma_;
};

// The squared luma error against `source` of each macroblock marked in
// `mask`, of a coding of it (`plane`, `stride`), into `error`.
void measure(const media::PixelBuffer& source, const uint8_t* plane, int stride, const std::vector<uint8_t>& mask,
             std::vector<uint32_t>& error);

}  // namespace sp::x264
