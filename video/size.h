#pragma once
// The capture size: from the source's size in points to the even pixel size
// that the stream delivers and the encoder compresses. Exact for any setting,
// however nonsensical: values are 128-bit, products are checked.

#include <cstdint>
#include <string>

namespace sp::video {

struct CaptureSize {
  __int128 sourceW = 0, sourceH = 0;  // points (a window's height less cropTop)
  __int128 outW = 0, outH = 0;        // pixels, even
  std::string line() const;          // "size sourceW sourceH outW outH"
  // Whether a picture of `out` can exist: both sides positive, within 32 bits.
  bool usable() const;
};

// `v` in decimal, sign and all.
std::string decimal(__int128 v);

// Pixels from points at `scale`, limited to `maxW` wide with the aspect kept,
// each side rounded down to an even number.
CaptureSize computeSize(__int128 sourceW, __int128 sourceH, int64_t scale, int64_t maxW);

// The setting that takes the picture away: where `size` has a side below 2
// pixels and the source would have a picture without the crop (`cropTop`
// points taken off its height `sourceH`) or without the width limit.
enum class NoPicture { none, cropTop, maxW };
NoPicture noPictureBy(const CaptureSize& size, int64_t cropTop, int64_t scale, int64_t maxW);

// Whole pixels per point from a filter's pointPixelScale: cut toward zero,
// at least 1.
int64_t wholeScale(float pointPixelScale);

// A window side in points, the fraction dropped; a side that is not finite or
// beyond 64 bits counts as 0.
int64_t wholePoints(double v);

}  // namespace sp::video
