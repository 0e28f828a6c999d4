#pragma once
// When recorded sound goes on to the encoder, and in what form. The encoder
// codes `frameLength` samples at a time: sound is taken once what can be
// read completes one of its frames (counting what went on beyond the last
// whole one), and then all of it goes on at once, split into one array a
// channel. A hole in the recording ends what came before it, which goes on
// alone; the hole itself is not filled.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/media.h"

namespace sp::pulse {

// What the server has to read, block by block, in its order.
class Recording {
 public:
  // Interleaved float samples; no samples: a hole of `frames`.
  struct Block {
    const float* interleaved = nullptr;
    size_t frames = 0;
  };
  virtual ~Recording() = default;
  virtual size_t readableFrames() = 0;
  // The first block not read yet, valid until drop(); false when there is
  // none or it cannot be read.
  virtual bool peek(Block& block) = 0;
  virtual void drop() = 0;
};

class FrameHandOn {
 public:
  // The sound that goes on: `frames` samples of each of the channels.
  using Deliver = std::function<void(std::shared_ptr<media::Pcm> planar, size_t frames)>;

  FrameHandOn(size_t frameLength, uint8_t channels) : frameLength_(frameLength), channels_(channels) {}

  // Called whenever the server has more to read.
  void read(Recording& recording, const Deliver& deliver);

 private:
  struct Gathered;
  void handOn(Gathered& gathered, const Deliver& deliver);

  size_t frameLength_;
  uint8_t channels_;
  size_t beyondFrame_ = 0;  // samples gone on beyond the last whole frame of the encoder's
};

}  // namespace sp::pulse
