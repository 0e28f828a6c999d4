#pragma once
// B, G, R pixels into 420v (BT.601, video range), computed to the nearest
// level: libyuv's conversion (8-bit coefficients) is off by up to 1.2
// levels, which caps the fidelity of text on a plain background at
// 56.8 dB of PSNR; here the coefficients have 15 bits and the result is
// the exactly rounded one. AVX2 where the processor has it (about 0.6 ms
// for 1920x1080), plain C elsewhere.

#include <cstdint>

#include "platform/media.h"

namespace sp::capture {

// Converts rows [top, top + rows) of `out` from `bgrx` (4 bytes a pixel, B,
// G, R, unused, `stride` bytes a row), `out.width` pixels a row. `top` is
// even; chroma is the mean of each 2x2 block (of 2x1 at an odd last row).
void toNV12(const uint8_t* bgrx, int stride, media::PixelBuffer& out, int top, int rows);

}  // namespace sp::capture
