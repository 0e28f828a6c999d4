#pragma once
// Media values that pass between the platform services and the tools.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sp::media {

// A media time: value / timescale seconds, with validity flags.
struct Time {
  int64_t value = 0;
  int32_t timescale = 0;
  uint32_t flags = 0;

  static constexpr uint32_t kValid = 1;
  friend bool operator==(const Time&, const Time&) = default;
};

inline constexpr Time kInvalidTime{};

// A picture in 420v: bi-planar 4:2:0 Y'CbCr, 8 bits, video range. Plane 0
// is Y (height rows), plane 1 interleaved CbCr ((height + 1) / 2 rows).
struct PixelBuffer {
  int32_t width = 0;
  int32_t height = 0;
  uint8_t* planes[2] = {nullptr, nullptr};
  int32_t strides[2] = {0, 0};
  std::vector<uint8_t> storage;

  PixelBuffer() = default;
  PixelBuffer(PixelBuffer&&) = default;
  PixelBuffer& operator=(PixelBuffer&&) = default;
  PixelBuffer(const PixelBuffer&) = delete;  // planes point into storage
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  // A 420v picture with its own storage, rows packed.
  static PixelBuffer make420v(int32_t width, int32_t height);
};

// A rectangle of a picture, in pixels.
struct PixelRect {
  int32_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// Where a picture differs from the one before it: all of it, or the union
// of some rectangles (none: nothing at all).
struct Region {
  bool all = true;
  std::vector<PixelRect> rects;

  static Region whole() { return {}; }
  static Region none() { return {false, {}}; }
  // Adds `other` to this region.
  void add(const Region& other) {
    if (all) return;
    if (other.all) {
      *this = whole();
      return;
    }
    rects.insert(rects.end(), other.rects.begin(), other.rects.end());
  }
  friend bool operator==(const Region&, const Region&) = default;
};

// An uncompressed audio layout.
struct AudioFormat {
  double sampleRate = 0;
  uint32_t channels = 0;
  bool interleaved = false;
  enum class Sample { float32, int16 } sample = Sample::float32;
  friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

// PCM as bytes, one array per buffer: one per channel when planar, one when
// interleaved. Shared, never changed once made, so it passes from the
// capture service to the encoder without being copied.
using Pcm = std::vector<std::vector<uint8_t>>;

// A captured sample as the capture service delivers it: a picture (screen
// output) or PCM (audio output).
struct SampleBuffer {
  bool valid = true;
  std::shared_ptr<const PixelBuffer> image;
  // The service's word on how complete the picture is, when it gives one:
  // 0 is a complete frame.
  std::optional<int64_t> frameStatus;
  Time pts;
  // Where the picture differs from the stream's picture before it.
  Region changed;

  // Audio: the stream description, the frame count, and the PCM itself.
  std::optional<AudioFormat> audioFormat;
  int64_t numSamples = 0;
  std::shared_ptr<const Pcm> pcm;
};

// One H.264 parameter set as the session's format description holds it; none
// where the set's pointer came back empty (an empty vector is a set of size 0).
using ParameterSet = std::optional<std::vector<uint8_t>>;
// A sample's parameter sets in index order; none when it has no format
// description.
using ParameterSets = std::optional<std::vector<ParameterSet>>;

// A compressed H.264 sample as the compression session delivers it.
struct CompressedSample {
  // True marks a picture that is not a key frame; false or absence marks a
  // key frame.
  std::optional<bool> notSync;
  ParameterSets parameterSets;
  // The data: NAL units, each behind a 4-byte big-endian length; none when the
  // sample has no data buffer (or no data pointer).
  std::optional<std::vector<uint8_t>> data;
};

}  // namespace sp::media
