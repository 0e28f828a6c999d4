#include "platform/pulse/frame_handon.h"

#include <utility>
#include <vector>

namespace sp::pulse {

// The interleaved sound split into one array a channel as it is read: the
// one copy on the way to the encoder's input.
struct FrameHandOn::Gathered {
  Gathered(uint8_t channels, size_t capacity)
      : pcm(std::make_shared<media::Pcm>(channels, std::vector<uint8_t>(capacity * sizeof(float)))) {}
  void append(const float* interleaved, size_t n) {
    const size_t channels = pcm->size();
    if ((frames + n) * sizeof(float) > (*pcm)[0].size()) {  // more than the server said was there
      for (auto& channel : *pcm) channel.resize((frames + n) * sizeof(float));
    }
    for (size_t c = 0; c < channels; ++c) {
      float* plane = reinterpret_cast<float*>((*pcm)[c].data()) + frames;
      for (size_t i = 0; i < n; ++i) plane[i] = interleaved[channels * i + c];
    }
    frames += n;
  }
  std::shared_ptr<media::Pcm> pcm;
  size_t frames = 0;
};

void FrameHandOn::read(Recording& recording, const Deliver& deliver) {
  const size_t readable = recording.readableFrames();
  if (beyondFrame_ + readable < frameLength_) return;
  Gathered gathered(channels_, readable);
  Recording::Block block;
  while (recording.readableFrames() > 0) {
    if (!recording.peek(block)) break;
    if (block.interleaved) {
      gathered.append(block.interleaved, block.frames);
    } else {
      // A hole: what came before it goes on alone.
      handOn(gathered, deliver);
      gathered = Gathered(channels_, recording.readableFrames());
    }
    recording.drop();
  }
  handOn(gathered, deliver);
}

void FrameHandOn::handOn(Gathered& gathered, const Deliver& deliver) {
  const size_t frames = gathered.frames;
  if (frames == 0) return;
  beyondFrame_ = (beyondFrame_ + frames) % frameLength_;
  for (auto& channel : *gathered.pcm) channel.resize(frames * sizeof(float));
  gathered.frames = 0;
  deliver(std::move(gathered.pcm), frames);
}

}  // namespace sp::pulse
