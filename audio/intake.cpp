#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "audio/sndpipe.h"
#include "audio/status.h"
#include "common/log.h"

namespace sp::audio {

void Out::didOutputSampleBuffer(capture::Stream&, const media::SampleBuffer& sample, capture::OutputType type) {
  if (type != capture::OutputType::audio) return;
  if (!sample.valid || !sample.audioFormat || !sample.pcm) return;
  // The count must fit the 32-bit frame count of a PCM buffer.
  if (sample.numSamples <= 0 || sample.numSamples > std::numeric_limits<int32_t>::max()) return;
  Staged staged{*sample.audioFormat, uint32_t(sample.numSamples), sample.pcm};
  Audio& a = audio_;
  // Sound that comes while the converter is still being made waits here,
  // and any line about it after the line that says recording runs.
  if (!linesInOrder_) {
    makeConverter(a);
    if (a.startAnswered) a.startLineOut.wait();
    linesInOrder_ = true;
  }
  if (a.backlog.push(std::move(staged))) {
    a.q->post([&a] {
      for (Staged& s : a.backlog.take()) queueStep(a, std::move(s));
    });
  }
}

bool Backlog::push(Staged staged) {
  bool startsDropping = false, ask;
  {
    std::lock_guard<std::mutex> lock(mu_);
    frames_ += staged.frames;
    waiting_.push_back(std::move(staged));
    while (frames_ > limit_ && waiting_.size() > 1) {
      startsDropping = startsDropping || dropped_ == 0;
      frames_ -= waiting_.front().frames;
      dropped_ += waiting_.front().frames;
      waiting_.pop_front();
    }
    ask = !std::exchange(asked_, true);
  }
  if (startsDropping) log(status::dropping());
  return ask;
}

std::deque<Staged> Backlog::take() {
  std::deque<Staged> taken;
  uint64_t dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    taken.swap(waiting_);
    frames_ = 0;
    asked_ = false;
    dropped = std::exchange(dropped_, 0);
  }
  if (dropped) log(status::dropped(int64_t(dropped * 1000 / rate_)));
  return taken;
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
