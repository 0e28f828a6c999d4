#include "audio/adts.h"

namespace sp::audio {

std::array<uint8_t, 7> adts(int64_t len) {
  // Only 13 bits of the length reach the header: computed without sign, the
  // sum wraps instead of overflowing for any length.
  const uint64_t t = uint64_t(len) + 7;
  return {
      0xFF,
      0xF1,  // MPEG-4, layer 0, no CRC
      0x4C,  // AAC LC, 48000 Hz, channel configuration's high bit
      uint8_t(0x80 | ((t >> 11) & 0x03)),
      uint8_t((t >> 3) & 0xFF),
      uint8_t(((t & 0x07) << 5) | 0x1F),
      0xFC,  // buffer fullness 0x7FF: variable rate; one raw data block
  };
}

}  // namespace sp::audio
