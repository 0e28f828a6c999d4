/*
 * Turns a source size in points into an even pixel size within the width limit, and finds which
 * setting is to blame when no picture is left. A product that overflows becomes 0, which usable()
 * then refuses, so computeSize needs no error result.
 */
#include "video/size.h"
#include "video/status.h"

#include <cmath>
#include <limits>

namespace sp::video {

namespace {

bool fits32(__int128 v) { return v > 0 && v <= std::numeric_limits<int32_t>::max(); }

}  // namespace

std::string decimal(__int128 v) {
  if (v == 0) return "0";
  bool negative = v < 0;
  // Negated as unsigned, since the lowest 128-bit value has no positive counterpart in the signed
  // type.
  unsigned __int128 m = negative ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  std::string s;
  while (m) {
    s.insert(s.begin(), char('0' + int(m % 10)));
    m /= 10;
  }
  if (negative) s.insert(s.begin(), '-');
  return s;
}

std::string CaptureSize::line() const {
  return status::size(decimal(sourceW), decimal(sourceH), decimal(outW), decimal(outH));
}

bool CaptureSize::usable() const { return fits32(outW) && fits32(outH); }

CaptureSize computeSize(__int128 sourceW, __int128 sourceH, int64_t scale, int64_t maxW) {
  CaptureSize s{sourceW, sourceH, 0, 0};
  // Sizes too large for 128 bits are far beyond any picture: 0, refused later.
  __int128 pixelW, pixelH;
  if (__builtin_mul_overflow(sourceW, __int128(scale), &pixelW)) pixelW = 0;
  if (__builtin_mul_overflow(__int128(scale), sourceH, &pixelH)) pixelH = 0;
  if (maxW < pixelW) {
    __int128 product;
    if (__builtin_mul_overflow(pixelH, __int128(maxW), &product)) {
      pixelH = 0;
    } else {
      // Multiplied before dividing, to lose only the last fraction: 1920x1080 at scale 1 with maxW
      // 1001 gives 1081080 / 1920 = 563, and the masks below make it 1000x562.
      pixelH = pixelW > 0 ? product / pixelW : 0;  // a width of 0 or less gives no picture
    }
    pixelW = maxW;
  }
  s.outW = pixelW & ~__int128(1);
  s.outH = pixelH & ~__int128(1);
  return s;
}

NoPicture noPictureBy(const CaptureSize& size, int64_t cropTop, int64_t scale, int64_t maxW) {
  auto picture = [](const CaptureSize& s) { return s.outW >= 2 && s.outH >= 2; };
  if (picture(size)) return NoPicture::none;
  // The source height already lacks the crop, so adding it back gives the whole window. The crop
  // is tried before the width limit and is named when undoing it alone is enough.
  if (cropTop > 0 && picture(computeSize(size.sourceW, size.sourceH + cropTop, scale, maxW))) return NoPicture::cropTop;
  constexpr int64_t unlimited = std::numeric_limits<int64_t>::max();
  // If lifting the width limit alone does not help either, the answer is none although there is no
  // picture.
  if (picture(computeSize(size.sourceW, size.sourceH, scale, unlimited))) return NoPicture::maxW;
  return NoPicture::none;
}

int64_t wholeScale(float pointPixelScale) {
  if (!(pointPixelScale >= 1.0f)) return 1;  // below 1, or not a number
  if (pointPixelScale >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  return int64_t(pointPixelScale);
}

int64_t wholePoints(double v) {
  // The bound lies just under 2^63, so the cast below stays in range.
  if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) return 0;
  return int64_t(v);
}

}  // namespace sp::video
