#pragma once
// Compressed samples as Annex-B access units, written whole to a descriptor.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/media.h"

namespace sp::video {

// A start code followed by an access unit delimiter (primary_pic_type 7).
inline constexpr std::array<uint8_t, 6> aud{0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};
inline constexpr std::array<uint8_t, 4> startCode{0x00, 0x00, 0x00, 0x01};

// A sample is a key frame unless its not-sync value is true.
inline bool isKeyFrame(std::optional<bool> notSync) { return !notSync.value_or(false); }

// The access unit for one sample: the delimiter, the parameter sets when it is
// a key frame, then each NAL unit of the data behind a start code. The walk
// stops at a length prefix that runs past the end; 1 to 3 trailing bytes are
// dropped. None when the sample has no data.
std::optional<std::vector<uint8_t>> accessUnit(const media::CompressedSample& sample);

// Writes each sample as one access unit, in one write request, to the
// descriptor it was given (standard output in the tool).
class AnnexBWriter {
 public:
  explicit AnnexBWriter(int fd) : fd_(fd) {}
  void write(const media::CompressedSample& sample) const;

 private:
  int fd_;
};

}  // namespace sp::video
