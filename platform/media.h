#pragma once
// Media values that pass between the platform services and the tools.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace sp::media {

// A media time: value / timescale seconds, with validity flags and an epoch.
struct Time {
  int64_t value = 0;
  int32_t timescale = 0;
  uint32_t flags = 0;
  int64_t epoch = 0;

  static constexpr uint32_t kValid = 1;
  friend bool operator==(const Time&, const Time&) = default;
};

inline constexpr Time kInvalidTime{};

// One attachment value: a number (whole or not), a flag or a text.
using Value = std::variant<int64_t, double, bool, std::string>;
// One dictionary of attachments, keyed by name.
using Attachments = std::map<std::string, Value>;
// Per-sample attachment dictionaries; element 0 describes the sample itself.
using AttachmentsArray = std::vector<Attachments>;

// Attachment keys.
inline constexpr const char* kFrameStatus = "FrameStatus";  // capture: 0 = complete frame
inline constexpr const char* kNotSync = "NotSync";          // compression: true = not a key frame

// Four-character pixel format codes.
constexpr uint32_t fourcc(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) << 24 | uint32_t(uint8_t(b)) << 16 | uint32_t(uint8_t(c)) << 8 | uint32_t(uint8_t(d));
}
// Bi-planar 4:2:0 Y'CbCr, 8 bits, video range: a Y plane, then interleaved CbCr.
inline constexpr uint32_t kPixelFormat420v = fourcc('4', '2', '0', 'v');

// A picture. For 420v: plane 0 is Y (height rows), plane 1 is CbCr
// ((height + 1) / 2 rows of interleaved pairs).
struct PixelBuffer {
  int32_t width = 0;
  int32_t height = 0;
  uint32_t format = kPixelFormat420v;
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

// An uncompressed audio layout.
struct AudioFormat {
  double sampleRate = 0;
  uint32_t channels = 0;
  bool interleaved = false;
  enum class Sample { float32, int16, int32, float64, other } sample = Sample::float32;
  friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

// A captured sample as the capture service delivers it: a picture (screen
// output) or PCM (audio output).
struct SampleBuffer {
  bool valid = true;
  std::shared_ptr<const PixelBuffer> image;
  std::optional<AttachmentsArray> attachments;
  Time pts;

  // Audio: the stream description, the frame count, and the PCM itself, one
  // byte array per buffer (one per channel when planar, one when interleaved).
  std::optional<AudioFormat> audioFormat;
  int64_t numSamples = 0;
  std::vector<std::vector<uint8_t>> pcm;
};

// A compressed H.264 sample as the compression session delivers it.
struct CompressedSample {
  std::optional<AttachmentsArray> attachments;
  // The format description's parameter sets, in index order, or none when the
  // sample has no format description. An entry without a value is a set whose
  // pointer came back empty; an empty vector is a set of size 0.
  std::optional<std::vector<std::optional<std::vector<uint8_t>>>> parameterSets;
  // The data: NAL units, each behind a 4-byte big-endian length; none when the
  // sample has no data buffer (or no data pointer).
  std::optional<std::vector<uint8_t>> data;
};

}  // namespace sp::media
