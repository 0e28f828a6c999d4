#pragma once
#include <array>
#include <cstdint>

namespace sp::audio {

// The 7-byte ADTS header for one raw AAC-LC packet of `len` bytes at 48000 Hz
// in two channels, without CRC. Only 13 bits of len + 7 fit the header.
std::array<uint8_t, 7> adts(int64_t len);

// The largest payload the header can describe.
inline constexpr int64_t kMaxAdtsPayload = 8191 - 7;

}  // namespace sp::audio
