#include "platform/x264/squared_error.h"

#include <cstddef>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace sp::x264 {

uint32_t squaredErrorPlain(const uint8_t* a, int aStride, const uint8_t* b, int bStride, int w, int h) {
  uint32_t sum = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int d = int(a[size_t(y) * size_t(aStride) + size_t(x)]) - int(b[size_t(y) * size_t(bStride) + size_t(x)]);
      sum += uint32_t(d * d);
    }
  }
  return sum;
}

uint32_t absoluteDifferencePlain(const uint8_t* a, int aStride, const uint8_t* b, int bStride, int w, int h) {
  uint32_t sum = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int d = int(a[size_t(y) * size_t(aStride) + size_t(x)]) - int(b[size_t(y) * size_t(bStride) + size_t(x)]);
      sum += uint32_t(d < 0 ? -d : d);
    }
  }
  return sum;
}

#ifdef __SSE2__
uint32_t absoluteDifference16Sse2(const uint8_t* a, int aStride, const uint8_t* b, int bStride, int h) {
  __m128i sum = _mm_setzero_si128();
  for (int y = 0; y < h; ++y) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + size_t(y) * size_t(aStride)));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + size_t(y) * size_t(bStride)));
    sum = _mm_add_epi64(sum, _mm_sad_epu8(va, vb));
  }
  return uint32_t(_mm_cvtsi128_si32(sum)) + uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(sum, 8)));
}

uint32_t squaredError16Sse2(const uint8_t* a, int aStride, const uint8_t* b, int bStride, int h) {
  __m128i sum = _mm_setzero_si128();
  const __m128i zero = _mm_setzero_si128();
  for (int y = 0; y < h; ++y) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + size_t(y) * size_t(aStride)));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + size_t(y) * size_t(bStride)));
    const __m128i lo = _mm_sub_epi16(_mm_unpacklo_epi8(va, zero), _mm_unpacklo_epi8(vb, zero));
    const __m128i hi = _mm_sub_epi16(_mm_unpackhi_epi8(va, zero), _mm_unpackhi_epi8(vb, zero));
    sum = _mm_add_epi32(sum, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
  }
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
  return uint32_t(_mm_cvtsi128_si32(sum));
}
#endif

uint32_t squaredError(const uint8_t* a, int aStride, const uint8_t* b, int bStride, int w, int h) {
#ifdef __SSE2__
  if (w == 16) return squaredError16Sse2(a, aStride, b, bStride, h);
#endif
  return squaredErrorPlain(a, aStride, b, bStride, w, h);
}

uint32_t absoluteDifference(const uint8_t* a, int aStride, const uint8_t* b, int bStride, int w, int h) {
#ifdef __SSE2__
  if (w == 16) return absoluteDifference16Sse2(a, aStride, b, bStride, h);
#endif
  return absoluteDifferencePlain(a, aStride, b, bStride, w, h);
}

}  // namespace sp::x264
