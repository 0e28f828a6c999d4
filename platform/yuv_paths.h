#pragma once
// The two ways toNV12 converts, each callable on its own so that the vector
// one can be held to the plain one; toNV12 picks one by the processor.

#include <cstdint>

#include "platform/media.h"

#if defined(__x86_64__) || defined(__i386__)
#define SP_X86 1
#define SP_AVX2 __attribute__((target("avx2")))
#endif

namespace sp::capture {

// As toNV12, one pixel at a time.
void toNV12Plain(const uint8_t* bgrx, int stride, media::PixelBuffer& out, int top, int rows);

#ifdef SP_X86
// As toNV12, 16 pixels at a time and the rest of each row as toNV12Plain
// does; only where the processor has AVX2.
SP_AVX2 void toNV12Avx2(const uint8_t* bgrx, int stride, media::PixelBuffer& out, int top, int rows);
#endif

}  // namespace sp::capture
