#include <algorithm>
#include <limits>

#include "audio/sndpipe.h"

namespace sp::audio {

void Out::didOutputSampleBuffer(capture::Stream&, const media::SampleBuffer& sample, capture::OutputType type) {
  if (type != capture::OutputType::audio) return;
  if (!sample.valid || !sample.audioFormat || !sample.pcm) return;
  // The count must fit the 32-bit frame count of a PCM buffer.
  if (sample.numSamples <= 0 || sample.numSamples > std::numeric_limits<int32_t>::max()) return;
  Staged staged{*sample.audioFormat, uint32_t(sample.numSamples), sample.pcm};
  Audio& a = a_;
  a.q->post([&a, staged = std::move(staged)]() mutable { queueStep(a, std::move(staged)); });
}

void queueStep(Audio& a, Staged staged) {
  if (!(staged.format == a.pcmFmt())) return;
  const size_t bytes = size_t(staged.frames) * sizeof(float);
  if (staged.pcm->size() != 2) return;
  // The layout is the converter's already: the buffer goes on as it is,
  // unless it holds less PCM than its count says. Then the missing part is
  // silence, so that the sound keeps its length.
  bool whole = true;
  for (const auto& channel : *staged.pcm) whole = whole && channel.size() >= bytes;
  if (!whole) {
    auto padded = std::make_shared<media::Pcm>();
    for (const auto& channel : *staged.pcm) {
      auto& c = padded->emplace_back(channel.begin(), channel.begin() + std::ptrdiff_t(std::min(channel.size(), bytes)));
      c.resize(bytes, 0);  // zero bytes are 0.0f
    }
    staged.pcm = std::move(padded);
  }
  a.pending.push_back(std::make_unique<aac::PcmBuffer>(aac::PcmBuffer{staged.frames, std::move(staged.pcm)}));
  encodeAvailable(a);
}

}  // namespace sp::audio
