#pragma once
// A PCM-to-AAC converter: planar float PCM in, raw AAC packets out.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/media.h"

namespace sp::aac {

// Planar 32-bit float PCM: one array of `frames` samples per channel, held
// as the capture service delivered it.
struct PcmBuffer {
  uint32_t frames = 0;
  std::shared_ptr<const media::Pcm> pcm;
  size_t channels() const { return pcm ? pcm->size() : 0; }
  const float* channel(size_t c) const { return reinterpret_cast<const float*>((*pcm)[c].data()); }
};

struct Error {
  std::string description;
};

enum class InputStatus { haveData = 0, noDataNow = 1 };
enum class OutputStatus { haveData = 0, inputRanDry = 1, error = 3 };

struct PacketDescription {
  int64_t startOffset = 0;    // from the start of `data`
  uint32_t dataByteSize = 0;  // bytes
};

// Room for `packetCapacity` packets of at most `maxPacketSize` bytes.
struct CompressedBuffer {
  CompressedBuffer(uint32_t capacity, uint32_t maxPacketSize) : packetCapacity(capacity) {
    data.reserve(size_t(capacity) * maxPacketSize);
  }
  uint32_t packetCapacity;
  std::vector<uint8_t> data;
  uint32_t packetCount = 0;
  std::optional<std::vector<PacketDescription>> packetDescriptions;
};

// Asked for input during a conversion, on the converter's calling thread:
// returns one whole buffer (status haveData), or none (status noDataNow).
using InputBlock = std::function<std::unique_ptr<PcmBuffer>(uint32_t packets, InputStatus& status)>;

struct ConverterConfig {
  double sampleRate = 48000.0;
  uint32_t channels = 2;
  int64_t bitRate = 96000;  // bits per second
};

class Converter {
 public:
  virtual ~Converter() = default;
  virtual uint32_t maximumOutputPacketSize() const = 0;
  // Fills `out` afresh with whole packets, pulling input through `input`.
  // haveData: `out` is full and more may follow; inputRanDry: the input block
  // had nothing more; error: `error` may say why.
  virtual OutputStatus convert(CompressedBuffer& out, std::optional<Error>& error, const InputBlock& input) = 0;
};

// Makes a converter, or none when it cannot be made.
using ConverterFactory = std::function<std::unique_ptr<Converter>(const ConverterConfig&)>;

}  // namespace sp::aac
