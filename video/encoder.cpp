#include "video/encoder.h"

#include <algorithm>
#include <limits>

namespace sp::video {

h264::SessionConfig Encoder::config(int32_t w, int32_t h, int64_t fps) {
  h264::SessionConfig c;
  c.width = w;
  c.height = h;
  c.realTime = true;
  c.lowLatencyRateControl = true;
  c.highProfile = true;
  c.allowFrameReordering = false;
  c.maxKeyFrameInterval = fps * 2;
  c.averageBitRate = 6000000;
  c.expectedFrameRate = fps;
  return c;
}

std::shared_ptr<Encoder> Encoder::make(int64_t w, int64_t h, int64_t fps, const h264::SessionFactory& factory,
                                       const AnnexBWriter& out, MainQueue* timers) {
  constexpr int64_t max32 = std::numeric_limits<int32_t>::max();
  if (w <= 0 || h <= 0 || w > max32 || h > max32) return nullptr;
  auto session = factory(config(int32_t(w), int32_t(h), fps));
  if (!session) return nullptr;
  return std::make_shared<Encoder>(std::move(session), int32_t(w), int32_t(h), fps, out, timers);
}

Encoder::Encoder(std::unique_ptr<h264::Session> session, int32_t w, int32_t h, int64_t fps, const AnnexBWriter& out,
                 MainQueue* timers)
    : session_(std::move(session)),
      w_(w),
      h_(h),
      out_(&out),
      timers_(timers),
      fps_(std::max<int64_t>(fps, 1)),
      interval_(std::chrono::nanoseconds(1000000000 / fps_)),
      // Half an interval more than the frame interval: captures on a grid
      // of the interval arrive with a little jitter, and a refinement must
      // not slip in between two of them.
      stillAfter_(std::chrono::nanoseconds(1500000000 / fps_)),
      // About a bit a macroblock: nearly every block skipped.
      settledBelow_(size_t(64 + (int64_t(w) + 15) / 16 * ((int64_t(h) + 15) / 16) / 8)) {}

int Encoder::maxRefinements() const { return int(std::clamp<int64_t>(fps_ / 2, 1, 120)); }

void Encoder::submit(std::shared_ptr<const media::PixelBuffer> image, media::Time pts, bool refinement) {
  bool key = forceKey.exchange(false);
  // A refinement that comes back almost empty ends the refinement of its
  // change (and of no later one).
  std::shared_ptr<std::atomic<uint64_t>> settled;
  if (refinement && !key) settled = settled_;
  session_->encodeFrame(
      std::move(image), pts, media::kInvalidTime, key,
      [out = out_, settled, change = change_, below = settledBelow_](int32_t status,
                                                                      const media::CompressedSample* sample) {
        if (status != 0 || !sample) return;
        out->write(*sample);
        if (settled && (!sample->data || sample->data->size() < below)) settled->store(change);
      });
}

void Encoder::encode(std::shared_ptr<const media::PixelBuffer> image, media::Time pts) {
  // The session reads w x h pixels from the picture's planes: a picture of
  // another size (from a stream made for another encoder) is not taken.
  if (!image || image->width != w_ || image->height != h_) return;
  Clock::time_point now = Clock::now();
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++change_;
    submit(image, pts, false);
    last_ = std::move(image);
    lastPts_ = pts;
    lastAt_ = now;
    refinementsLeft_ = maxRefinements();
    refining_ = false;
  }
  arm(now + stillAfter_);
}

void Encoder::requestKey() {
  forceKey.store(true);
  arm(Clock::now());
}

void Encoder::arm(Clock::time_point when) {
  if (!timers_ || armed_.exchange(true)) return;
  timers_->asyncAt(when, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->onTimer();
  });
}

// On the main queue: sends the current picture again when the screen has
// been still long enough and a refinement or a key frame is owed.
void Encoder::onTimer() {
  armed_.store(false);
  Clock::time_point due;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto owed = [&] { return (refinementsLeft_ > 0 && settled_->load() != change_) || forceKey.load(); };
    if (!last_ || !owed()) return;
    due = lastAt_ + (refining_ ? interval_ : stillAfter_);
    Clock::time_point now = Clock::now();
    if (now >= due) {
      media::Time pts = lastPts_;
      if ((pts.flags & media::Time::kValid) && pts.timescale > 0) {
        auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - lastAt_).count();
        pts.value += int64_t(__int128(elapsed) * pts.timescale / 1000000000);
      }
      submit(last_, pts, true);
      lastPts_ = pts;
      lastAt_ = now;
      refining_ = true;
      if (refinementsLeft_ > 0) --refinementsLeft_;
      if (!owed()) return;
      due = now + interval_;
    }
  }
  arm(due);  // a picture came meanwhile, or more refinement is owed
}

}  // namespace sp::video
