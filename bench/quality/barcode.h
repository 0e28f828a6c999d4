#pragma once
// The frame number that the quality bed's player stamps into the top-left
// corner of every frame: 20 blocks of 16x16 pixels along the top, black for
// 0 and white for 1, least significant bit first. Bits 0-15 are the number,
// bits 16-19 a check, so a black or torn corner never reads as a number.

#include <cstdint>
#include <optional>

namespace bed {

constexpr int kBlock = 16;
constexpr int kBits = 20;
constexpr int kBandRows = kBlock;  // rows the barcode covers, left out of every comparison

inline uint32_t check(uint32_t n) { return ((n & 15) + (n >> 4 & 15) + (n >> 8 & 15) + (n >> 12 & 15) + 5) & 15; }

inline uint32_t code(uint32_t n) { return (n & 0xffff) | check(n & 0xffff) << 16; }

// Reads the number from a luma plane: the mean of each block's middle 8x8
// against mid-grey. None when the check does not hold.
inline std::optional<uint32_t> read(const uint8_t* y, int stride) {
  uint32_t bits = 0;
  for (int b = 0; b < kBits; ++b) {
    int sum = 0;
    for (int r = 4; r < 12; ++r)
      for (int c = 4; c < 12; ++c) sum += y[r * stride + b * kBlock + c];
    if (sum > 64 * 128) bits |= 1u << b;
  }
  uint32_t n = bits & 0xffff;
  if (bits >> 16 != check(n)) return std::nullopt;
  return n;
}

}  // namespace bed
