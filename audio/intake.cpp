#include <cstring>
#include <limits>

#include "audio/sndpipe.h"

namespace sp::audio {

void Out::didOutputSampleBuffer(cap::Stream&, const media::SampleBuffer& sample, cap::OutputType type) {
  if (type != cap::OutputType::audio) return;
  if (!sample.valid || !sample.audioFormat) return;
  // The count must fit the 32-bit frame count of a PCM buffer.
  if (sample.numSamples <= 0 || sample.numSamples > std::numeric_limits<int32_t>::max()) return;
  Staged staged{*sample.audioFormat, uint32_t(sample.numSamples), sample.pcm};
  Audio& a = a_;
  a.q->async([&a, staged = std::move(staged)]() mutable { queueStep(a, std::move(staged)); });
}


void queueStep(Audio& a, Staged staged) {
  if (!(staged.format == a.pcmFmt())) return;
  const size_t bytes = size_t(staged.frames) * sizeof(float);
  if (staged.buffers.size() != 2) return;
  auto pcm = std::make_unique<aac::PcmBuffer>();
  pcm->frames = staged.frames;
  pcm->channels.resize(2);
  for (size_t c = 0; c < 2; ++c) {
    if (staged.buffers[c].size() < bytes) return;  // less PCM than the count says
    pcm->channels[c].resize(staged.frames);
    std::memcpy(pcm->channels[c].data(), staged.buffers[c].data(), bytes);
  }
  a.pending.push_back(std::move(pcm));
  encodeAvailable(a);
}

}  // namespace sp::audio
