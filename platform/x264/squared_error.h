#pragma once
// The squared error of a block of luma against its source, as refinement
// measures each macroblock, and the sum of absolute differences of a block
// against the one coded there last, as the rate control measures a change;
// SSE2 for whole 16-pixel rows where it is built in, plain C for the rest.
// Both ways are callable on their own so that the vector one can be held to
// the plain one.

#include <cstdint>

namespace sp::x264 {

// The sum of squared differences of two blocks of w x h bytes (w, h <= 16).
uint32_t squaredError(const uint8_t* a, int aStride, const uint8_t* b, int bStride, int w, int h);

// As squaredError, one byte at a time.
uint32_t squaredErrorPlain(const uint8_t* a, int aStride, const uint8_t* b, int bStride, int w, int h);

// The sum of absolute differences of two blocks of w x h bytes (w, h <= 16).
uint32_t absoluteDifference(const uint8_t* a, int aStride, const uint8_t* b, int bStride, int w, int h);

// As absoluteDifference, one byte at a time.
uint32_t absoluteDifferencePlain(const uint8_t* a, int aStride, const uint8_t* b, int bStride, int w, int h);

#ifdef __SSE2__
// As squaredError for blocks 16 bytes wide (h <= 16).
uint32_t squaredError16Sse2(const uint8_t* a, int aStride, const uint8_t* b, int bStride, int h);
// As absoluteDifference for blocks 16 bytes wide (h <= 16).
uint32_t absoluteDifference16Sse2(const uint8_t* a, int aStride, const uint8_t* b, int bStride, int h);
#endif

}  // namespace sp::x264
