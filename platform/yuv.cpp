#include "platform/yuv.h"

#include <algorithm>

#include "platform/yuv_paths.h"

#ifdef SP_X86
#include <immintrin.h>
#endif

namespace sp::capture {

namespace {

// BT.601 video range: Y = 16 + (65.481 R + 128.553 G + 24.966 B) / 255,
// Cb = 128 + (-37.797 R - 74.203 G + 112 B) / 255, Cr = 128 + (112 R -
// 93.786 G - 18.214 B) / 255. Luma coefficients times 2^15; chroma ones
// times 2^13, for the sum of the four pixels of a block.
constexpr int kYR = 8415, kYG = 16520, kYB = 3208;
constexpr int kUR = -1214, kUG = -2384, kUB = 3598;
constexpr int kVR = 3598, kVG = -3013, kVB = -585;
constexpr int kYBias = (16 << 15) + (1 << 14);  // the offset, and rounding to nearest
constexpr int kCBias = (128 << 15) + (1 << 14);

uint8_t clamp8(int v) { return uint8_t(std::clamp(v, 0, 255)); }

void lumaPlain(const uint8_t* s, uint8_t* y, int from, int to) {
  for (int x = from; x < to; ++x) {
    y[x] = clamp8((kYB * s[4 * x] + kYG * s[4 * x + 1] + kYR * s[4 * x + 2] + kYBias) >> 15);
  }
}

// Chroma pairs [from, to) of the rows `a` and `b`, `w` pixels wide.
void chromaPlain(const uint8_t* a, const uint8_t* b, uint8_t* uv, int from, int to, int w) {
  for (int x = from; x < to; ++x) {
    const int x0 = 4 * (2 * x), x1 = 4 * std::min(2 * x + 1, w - 1);
    const int B = a[x0] + a[x1] + b[x0] + b[x1];
    const int G = a[x0 + 1] + a[x1 + 1] + b[x0 + 1] + b[x1 + 1];
    const int R = a[x0 + 2] + a[x1 + 2] + b[x0 + 2] + b[x1 + 2];
    uv[2 * x] = clamp8((kUB * B + kUG * G + kUR * R + kCBias) >> 15);
    uv[2 * x + 1] = clamp8((kVB * B + kVG * G + kVR * R + kCBias) >> 15);
  }
}

#ifdef SP_X86
// Coefficients for B, G, R and the unused byte, in 16-bit lanes.
SP_AVX2 inline __m256i coefficients(int b, int g, int r) {
  return _mm256_set1_epi64x(int64_t(uint16_t(b)) | int64_t(uint16_t(g)) << 16 | int64_t(uint16_t(r)) << 32);
}

// Luma of 8 pixels as 32-bit lanes, in order within each 128-bit half.
SP_AVX2 inline __m256i luma8(const uint8_t* p, __m256i c, __m256i bias) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi8(px, zero), c);
  const __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi8(px, zero), c);
  return _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(lo, hi), bias), 15);
}

// Two 8-lane 32-bit results as 16 bytes, in order.
SP_AVX2 inline void store16(uint8_t* to, __m256i a, __m256i b) {
  const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8);
  const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), bytes);
}

// Cb, Cr of the 4 blocks of 8 pixels of rows `p` and `q`, as 32-bit lanes
// Cb Cr Cb Cr in each 128-bit half.
SP_AVX2 inline __m256i chroma4(const uint8_t* p, const uint8_t* q, __m256i cu, __m256i cv, __m256i bias) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
  __m256i lo = _mm256_add_epi16(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(b, zero));
  __m256i hi = _mm256_add_epi16(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(b, zero));
  lo = _mm256_add_epi16(lo, _mm256_shuffle_epi32(lo, _MM_SHUFFLE(1, 0, 3, 2)));  // + the neighbour
  hi = _mm256_add_epi16(hi, _mm256_shuffle_epi32(hi, _MM_SHUFFLE(1, 0, 3, 2)));
  const __m256i blocks = _mm256_unpacklo_epi64(lo, hi);
  const __m256i u = _mm256_madd_epi16(blocks, cu), v = _mm256_madd_epi16(blocks, cv);
  const __m256i s = _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(u, v), bias), 15);  // Cb Cb Cr Cr
  return _mm256_shuffle_epi32(s, _MM_SHUFFLE(3, 1, 2, 0));
}
#endif

}  // namespace

#ifdef SP_X86
SP_AVX2 void toNV12Avx2(const uint8_t* src, int stride, media::PixelBuffer& out, int top, int rows) {
  const int w = out.width, whole = w & ~15;
  const __m256i cy = coefficients(kYB, kYG, kYR), cu = coefficients(kUB, kUG, kUR), cv = coefficients(kVB, kVG, kVR);
  const __m256i yBias = _mm256_set1_epi32(kYBias), cBias = _mm256_set1_epi32(kCBias);
  for (int r = 0; r < rows; ++r) {
    const uint8_t* s = src + size_t(r) * size_t(stride);
    uint8_t* y = out.planes[0] + size_t(top + r) * size_t(out.strides[0]);
    for (int x = 0; x < whole; x += 16) store16(y + x, luma8(s + 4 * x, cy, yBias), luma8(s + 4 * x + 32, cy, yBias));
    lumaPlain(s, y, whole, w);
    if (r % 2) continue;
    const uint8_t* t = r + 1 < rows ? s + stride : s;
    uint8_t* uv = out.planes[1] + size_t((top + r) / 2) * size_t(out.strides[1]);
    for (int x = 0; x < whole; x += 16) {
      store16(uv + x, chroma4(s + 4 * x, t + 4 * x, cu, cv, cBias), chroma4(s + 4 * x + 32, t + 4 * x + 32, cu, cv, cBias));
    }
    chromaPlain(s, t, uv, whole / 2, (w + 1) / 2, w);
  }
}
#endif

void toNV12Plain(const uint8_t* src, int stride, media::PixelBuffer& out, int top, int rows) {
  const int w = out.width;
  for (int r = 0; r < rows; ++r) {
    const uint8_t* s = src + size_t(r) * size_t(stride);
    lumaPlain(s, out.planes[0] + size_t(top + r) * size_t(out.strides[0]), 0, w);
    if (r % 2) continue;
    const uint8_t* t = r + 1 < rows ? s + stride : s;
    chromaPlain(s, t, out.planes[1] + size_t((top + r) / 2) * size_t(out.strides[1]), 0, (w + 1) / 2, w);
  }
}

void toNV12(const uint8_t* bgrx, int stride, media::PixelBuffer& out, int top, int rows) {
#ifdef SP_X86
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return toNV12Avx2(bgrx, stride, out, top, rows);
#endif
  toNV12Plain(bgrx, stride, out, top, rows);
}

}  // namespace sp::capture
