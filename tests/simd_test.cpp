// Each vector path against the plain code it stands for: the same random
// input at every width, height and alignment where the two could part, and
// the same output to the byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/media.h"
#include "platform/x264/squared_error.h"
#include "platform/yuv_paths.h"

using namespace sp;

namespace {

#ifdef SP_X86

// The first place in `v` from byte `from` on that lies `align` bytes past
// a 32-byte boundary: at most 31 bytes on.
uint8_t* at(std::vector<uint8_t>& v, size_t from, int align) {
  const auto base = reinterpret_cast<uintptr_t>(v.data() + from);
  return v.data() + from + ((uintptr_t(align) - base) & 31);
}

std::vector<uint8_t> randomBytes(std::mt19937& random, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(random());
  return v;
}

// The bytes of each plane of a picture() of w x h, rows and what lies
// between them.
std::array<size_t, 2> planeBytes(int w, int h) {
  return {size_t(w + 3) * size_t(h), size_t((w + 1) / 2 * 2 + 5) * size_t((h + 1) / 2)};
}

// A 420v picture of w x h whose planes start `align` bytes past a 32-byte
// boundary, with a few bytes between rows; its planes hold `fill` to begin
// with (their bytes one after the other).
media::PixelBuffer picture(int w, int h, int align, const std::vector<uint8_t>& fill) {
  const auto bytes = planeBytes(w, h);
  media::PixelBuffer p;
  p.width = w;
  p.height = h;
  p.strides[0] = w + 3;
  p.strides[1] = (w + 1) / 2 * 2 + 5;
  p.storage.resize(bytes[0] + bytes[1] + 64);
  p.planes[0] = at(p.storage, 0, align);
  p.planes[1] = at(p.storage, size_t(p.planes[0] - p.storage.data()) + bytes[0], align);
  std::copy_n(fill.begin(), bytes[0], p.planes[0]);
  std::copy_n(fill.begin() + ptrdiff_t(bytes[0]), bytes[1], p.planes[1]);
  return p;
}

// The first byte where two picture()s of the same size differ, as plane,
// row and column (what lies between rows included); empty when none does.
std::string difference(const media::PixelBuffer& a, const media::PixelBuffer& b) {
  const auto bytes = planeBytes(a.width, a.height);
  for (int plane = 0; plane < 2; ++plane) {
    for (size_t i = 0; i < bytes[size_t(plane)]; ++i) {
      const uint8_t x = a.planes[plane][i], y = b.planes[plane][i];
      if (x == y) continue;
      const size_t stride = size_t(a.strides[plane]);
      return (plane ? "chroma row " : "luma row ") + std::to_string(i / stride) + " byte " +
             std::to_string(i % stride) + ": " + std::to_string(x) + " against " + std::to_string(y);
    }
  }
  return {};
}

TEST(Simd, ToNV12Avx2IsThePlainConversion) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "the processor has no AVX2";
  std::vector<int> widths;
  // The vector part takes 16 pixels a step: every remainder, with 0 to 4
  // steps before it, and a few long rows.
  for (int w = 1; w <= 70; ++w) widths.push_back(w);
  for (int w : {255, 256, 257, 1921}) widths.push_back(w);
  struct Shape {
    int top, rows;  // the rows converted, of a picture top + rows tall
  };
  const Shape shapes[] = {{0, 1}, {0, 2}, {0, 3}, {2, 4}, {4, 7}};
  std::mt19937 random(20240611);
  for (int w : widths) {
    for (const Shape& s : shapes) {
      const int h = s.top + s.rows, stride = 4 * w + 12;
      std::vector<uint8_t> src = randomBytes(random, 31 + size_t(stride) * size_t(s.rows - 1) + 4 * size_t(w));
      const std::vector<uint8_t> before = randomBytes(random, planeBytes(w, h)[0] + planeBytes(w, h)[1]);
      for (int srcAlign = 0; srcAlign < 32; ++srcAlign) {
        const uint8_t* bgrx = at(src, 0, srcAlign);
        for (int dstAlign = 0; dstAlign < 32; ++dstAlign) {
          media::PixelBuffer vector = picture(w, h, dstAlign, before), plain = picture(w, h, dstAlign, before);
          capture::toNV12Avx2(bgrx, stride, vector, s.top, s.rows);
          capture::toNV12Plain(bgrx, stride, plain, s.top, s.rows);
          const std::string diff = difference(vector, plain);
          ASSERT_EQ(diff, "") << w << " x " << h << ", rows from " << s.top << ", source " << srcAlign
                              << " bytes past 32, picture " << dstAlign;
        }
      }
    }
  }
}

#ifdef __SSE2__

TEST(Simd, BlockDifferences16Sse2AreThePlainSums) {
  struct Function {
    const char* name;
    uint32_t (*vector)(const uint8_t*, int, const uint8_t*, int, int);
    uint32_t (*plain)(const uint8_t*, int, const uint8_t*, int, int, int);
  } functions[] = {{"squared error", x264::squaredError16Sse2, x264::squaredErrorPlain},
                   {"absolute difference", x264::absoluteDifference16Sse2, x264::absoluteDifferencePlain}};
  std::mt19937 random(20240612);
  // Random bytes, or blocks as far apart as bytes go (the largest sums).
  struct Content {
    const char* name;
    int a, b;  // each byte's value; -1: random
  } contents[] = {{"random", -1, -1}, {"255 against 0", 255, 0}, {"0 against 255", 0, 255}};
  struct Strides {
    int a, b;
  } strides[] = {{16, 16}, {17, 45}, {45, 17}, {64, 16}};
  for (const Function& f : functions) {
    for (const Content& c : contents) {
      for (const Strides& s : strides) {
        std::vector<uint8_t> a = randomBytes(random, 31 + size_t(s.a) * 16);
        std::vector<uint8_t> b = randomBytes(random, 31 + size_t(s.b) * 16);
        if (c.a >= 0) std::fill(a.begin(), a.end(), uint8_t(c.a));
        if (c.b >= 0) std::fill(b.begin(), b.end(), uint8_t(c.b));
        for (int h = 1; h <= 16; ++h) {
          for (int aAlign = 0; aAlign < 32; ++aAlign) {
            for (int bAlign = 0; bAlign < 32; ++bAlign) {
              const uint8_t *pa = at(a, 0, aAlign), *pb = at(b, 0, bAlign);
              ASSERT_EQ(f.vector(pa, s.a, pb, s.b, h), f.plain(pa, s.a, pb, s.b, 16, h))
                  << f.name << ", " << c.name << ", strides " << s.a << " and " << s.b << ", 16 x " << h << ", "
                  << aAlign << " and " << bAlign << " bytes past 32";
            }
          }
        }
      }
    }
  }
}

#endif
#endif  // SP_X86

}  // namespace
