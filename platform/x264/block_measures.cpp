#include "platform/x264/block_measures.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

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
      sum += uint32_t(std::abs(int(a[size_t(y) * size_t(aStride) + size_t(x)]) -
                               int(b[size_t(y) * size_t(bStride) + size_t(x)])));
    }
  }
  return sum;
}

uint32_t squaredError(const uint8_t* a, int aStride, const uint8_t* b, int bStride, int w, int h) {
#ifdef __SSE2__
  if (w == 16) {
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
  return squaredErrorPlain(a, aStride, b, bStride, w, h);
}

uint32_t absoluteDifference(const uint8_t* a, int aStride, const uint8_t* b, int bStride, int w, int h) {
#ifdef __SSE2__
  if (w == 16) {
    __m128i sum = _mm_setzero_si128();
    for (int y = 0; y < h; ++y) {
      const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + size_t(y) * size_t(aStride)));
      const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + size_t(y) * size_t(bStride)));
      sum = _mm_add_epi64(sum, _mm_sad_epu8(va, vb));
    }
    return uint32_t(_mm_cvtsi128_si32(sum)) + uint32_t(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sum, sum)));
  }
#endif
  return absoluteDifferencePlain(a, aStride, b, bStride, w, h);
}

Reference::Reference(int width, int height)
    : width_(width),
      height_(height),
      mbWidth_((width + 15) / 16),
      mbHeight_((height + 15) / 16),
      chromaStride_((width + 1) / 2 * 2),
      luma_(size_t(width) * size_t(height)),
      chroma_(size_t(chromaStride_) * size_t((height + 1) / 2)) {}

void Reference::take(const media::PixelBuffer& picture, int mx, int my) {
  const int x0 = mx * 16, y0 = my * 16, w = std::min(16, width_ - x0), h = std::min(16, height_ - y0);
  for (int y = y0; y < y0 + h; ++y) {
    std::memcpy(luma_.data() + size_t(y) * size_t(width_) + size_t(x0),
                picture.planes[0] + size_t(y) * size_t(picture.strides[0]) + size_t(x0), size_t(w));
  }
  const int cw = std::min(16, chromaStride_ - x0);
  for (int y = y0 / 2; y < (y0 + h + 1) / 2; ++y) {
    std::memcpy(chroma_.data() + size_t(y) * size_t(chromaStride_) + size_t(x0),
                picture.planes[1] + size_t(y) * size_t(picture.strides[1]) + size_t(x0), size_t(cw));
  }
}

uint64_t Reference::change(const media::PixelBuffer& picture, std::vector<uint8_t>& mask) {
  uint64_t sum = 0;
  for (int my = 0; my < mbHeight_; ++my) {
    for (int mx = 0; mx < mbWidth_; ++mx) {
      const size_t i = size_t(my) * size_t(mbWidth_) + size_t(mx);
      if (!mask[i]) continue;
      const int x0 = mx * 16, y0 = my * 16, h = std::min(16, height_ - y0);
      const uint32_t d =
          absoluteDifference(picture.planes[0] + size_t(y0) * size_t(picture.strides[0]) + size_t(x0),
                             picture.strides[0], luma_.data() + size_t(y0) * size_t(width_) + size_t(x0), width_,
                             std::min(16, width_ - x0), h) +
          absoluteDifference(picture.planes[1] + size_t(y0 / 2) * size_t(picture.strides[1]) + size_t(x0),
                             picture.strides[1], chroma_.data() + size_t(y0 / 2) * size_t(chromaStride_) + size_t(x0),
                             chromaStride_, std::min(16, chromaStride_ - x0), (h + 1) / 2);
      mask[i] = d != 0;
      if (!d) continue;
      sum += d;
      take(picture, mx, my);
    }
  }
  return sum;
}

uint64_t Reference::whole(const media::PixelBuffer& picture) {
  uint64_t sum = 0;
  for (int my = 0; my < mbHeight_; ++my) {
    for (int mx = 0; mx < mbWidth_; ++mx) {
      const int x0 = mx * 16, y0 = my * 16, w = std::min(16, width_ - x0), h = std::min(16, height_ - y0);
      uint32_t total = 0;
      for (int y = y0; y < y0 + h; ++y) {
        const uint8_t* row = picture.planes[0] + size_t(y) * size_t(picture.strides[0]) + size_t(x0);
        for (int x = 0; x < w; ++x) total += row[x];
      }
      const int mean = int(total / uint32_t(w * h));
      for (int y = y0; y < y0 + h; ++y) {
        const uint8_t* row = picture.planes[0] + size_t(y) * size_t(picture.strides[0]) + size_t(x0);
        for (int x = 0; x < w; ++x) sum += uint32_t(std::abs(int(row[x]) - mean));
      }
      take(picture, mx, my);
    }
  }
  return sum;
}

void measure(const media::PixelBuffer& source, const uint8_t* plane, int stride, const std::vector<uint8_t>& mask,
             std::vector<uint32_t>& error) {
  const int w = source.width, h = source.height, mbWidth = (w + 15) / 16, mbHeight = (h + 15) / 16;
  for (int my = 0; my < mbHeight; ++my) {
    for (int mx = 0; mx < mbWidth; ++mx) {
      const size_t i = size_t(my) * size_t(mbWidth) + size_t(mx);
      if (!mask[i]) continue;
      const int x0 = mx * 16, y0 = my * 16;
      error[i] = squaredError(source.planes[0] + size_t(y0) * size_t(source.strides[0]) + size_t(x0),
                              source.strides[0], plane + size_t(y0) * size_t(stride) + size_t(x0), stride,
                              std::min(16, w - x0), std::min(16, h - y0));
    }
  }
}

}  // namespace sp::x264
