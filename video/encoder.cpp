#include "video/encoder.h"

#include <algorithm>
#include <limits>
#include <thread>

namespace sp::video {

namespace {
// Repeats of the last picture once the screen is still: one completes its
// unit for a host that splits at delimiters, the second lets a decoder that
// holds two units back (ffmpeg's) show it.
constexpr int kCompletions = 2;
// The slowest steady pace taken for a video, not a still screen.
constexpr auto kSlowestPace = std::chrono::milliseconds(500);
// A source this slow or slower is shown late by a decoder that holds units
// back until more follow (two at this pace are 120 ms): each of its
// pictures is completed before the next comes, where there is room.
constexpr auto kSlowSource = std::chrono::milliseconds(60);
}  // namespace

h264::SessionConfig Encoder::config(int32_t w, int32_t h, int64_t fps) {
  h264::SessionConfig c;
  c.width = w;
  c.height = h;
  c.realTime = true;
  c.lowLatencyRateControl = true;
  // Not High: its 8x8 transform bought nothing on screen content, and its
  // streams at fine quantisers hold codes that OpenH264 (in many WebRTC
  // stacks and browsers) refuses. Constrained Baseline is what every
  // decoder takes.
  c.highProfile = false;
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
      // Rounded up: `fps` intervals never fit in less than a second.
      interval_(std::chrono::nanoseconds((1000000000 + std::max<int64_t>(fps, 1) - 1) / std::max<int64_t>(fps, 1))),
      // Four seconds of passes at the most (a session keeps saying it can
      // add to a picture only while each pass still adds).
      maxPasses_(int(std::clamp<int64_t>(fps * 4, 4, 1000))),
      submitted_(fps),
      stillAfter_(interval_ * 3 / 2),
      answers_(std::make_shared<Answers>(fps)) {}

void Encoder::submit(std::shared_ptr<const media::PixelBuffer> image, media::Time pts, Kind kind,
                     Clock::time_point now, media::Region changed) {
  h264::FrameOptions options;
  options.forceKeyFrame = forceKey.exchange(false);
  options.refine = kind != Kind::change && !options.forceKeyFrame;
  options.repeat = options.refine && kind == Kind::completion;
  options.changed = std::move(changed);
  const uint64_t number = ++sent_;
  std::weak_ptr<Encoder> weak = weak_from_this();
  // The answer may come on the session's thread or inside this call: it
  // only hands the timer a look at what is owed now.
  session_->encodeFrame(image, pts, media::kInvalidTime, options,
                        [out = out_, answers = answers_, number, timers = timers_,
                         weak](const h264::FrameOutput& o) {
                          if (o.status == 0 && o.sample) {
                            const auto now = OutputGate::Clock::now();
                            const auto at = answers->gate.admit(now);
                            if (at > now) std::this_thread::sleep_until(at);
                            out->write(*o.sample);
                          }
                          answers->refinable.store(o.status == 0 && o.refinable);
                          answers->answered.store(number);
                          if (timers && o.refinable) {
                            timers->async([weak] {
                              if (auto self = weak.lock()) self->onTimer();
                            });
                          }
                        });
  last_ = std::move(image);
  lastSubmit_ = now;
  stillSent_ = kind != Kind::change;
  submitted_.admit(now);
  started_ = true;
  if (kind == Kind::change || options.forceKeyFrame) {
    // A new picture, or the same one coded anew as a key frame: its unit
    // waits to be completed, and its refinement starts over.
    completions_ = kCompletions;
    keyCompletion_ = kind != Kind::change;
    passes_ = 0;
    if (kind != Kind::change) lastChange_ = now;
  } else if (kind == Kind::completion) {
    --completions_;
  } else {
    ++passes_;
  }
}

void Encoder::encode(std::shared_ptr<const media::PixelBuffer> image, media::Time pts,
                     const media::Region& changed) {
  // The session reads w x h pixels from the picture's planes: a picture of
  // another size (from a stream made for another encoder) is not taken.
  if (!image || image->width != w_ || image->height != h_) return;
  const Clock::time_point now = Clock::now();
  Clock::time_point wait;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // While changes come at a steady pace (a video), the screen is still
    // only once it has been quiet for longer than their gaps: gaps of up to
    // four intervals whatever they are, and longer ones down to kSlowestPace
    // where two in a row are alike (a typist's are not).
    const Clock::duration gap = now - lastChange_;
    // A compositor may show one picture of a slow source over two of its
    // frames: a change less than half the source's pace after the one
    // before (once, not twice in a row) keeps that pace.
    const bool split = !lastSplit_ && gap * 2 < lastGap_ && lastGap_ <= kSlowestPace;
    if (!split) {
      const bool steady = gap <= kSlowestPace && gap * 2 <= lastGap_ * 3 && lastGap_ * 2 <= gap * 3;
      stillAfter_ = gap < interval_ * 4 ? std::clamp<Clock::duration>(gap * 3 / 2, interval_ * 3 / 2, interval_ * 4)
                    : steady            ? gap * 3 / 2
                                        : interval_ * 3 / 2;
      lastGap_ = gap;
      paceStart_ = now;
    }
    lastSplit_ = split;
    lastChange_ = now;
    capturedPts_ = pts;
    capturedAt_ = now;
    media::Region all = pending_ ? pendingChanged_ : media::Region::none();
    all.add(changed);
    if (!timers_ || !started_ || now >= changeTurn(now)) {
      pending_.reset();
      submit(std::move(image), pts, Kind::change, now, std::move(all));
      // Its first repeat, once the screen is still or sooner for a slow
      // steady source.
      wait = due(now);
    } else {
      pending_ = std::move(image);
      pendingPts_ = pts;
      pendingChanged_ = std::move(all);
      wait = changeTurn(now);
    }
  }
  arm(wait);
}

void Encoder::requestKey() {
  forceKey.store(true);
  Clock::time_point now = Clock::now();
  Clock::time_point when;
  {
    std::lock_guard<std::mutex> lock(mu_);
    keyAsked_ = now;
    when = due(now);
  }
  if (when != Clock::time_point::max()) arm(when);
}

Encoder::Clock::time_point Encoder::changeTurn(Clock::time_point now) const {
  const Clock::time_point room = submitted_.next(now);
  return stillSent_ ? room : std::max(room, lastSubmit_ + interval_);
}

Encoder::Clock::time_point Encoder::due(Clock::time_point now) const {
  const Clock::time_point next = std::max({now, lastSubmit_ + interval_, submitted_.next(now)});
  if (pending_) return changeTurn(now);
  if (!last_) return Clock::time_point::max();
  if (forceKey.load()) {
    // On a still screen at once; while it changes, the next change takes it.
    const bool still = now - lastChange_ >= stillAfter_;
    return std::max(next, still ? keyAsked_ : keyAsked_ + interval_);
  }
  if (completions_ > 0 && !keyCompletion_) {
    // As on a still screen, an interval and a half after the change; for a
    // slow steady source too, where that leaves its next picture its turn
    // (an interval before it is due), so that a host that shows a unit only
    // once others follow it shows each picture before the next comes.
    // Otherwise once the screen is still.
    const Clock::time_point early = std::max(next, lastChange_ + interval_ * 3 / 2);
    if (lastGap_ >= kSlowSource && early <= paceStart_ + lastGap_ - interval_) return early;
    return std::max(next, lastChange_ + stillAfter_);
  }
  if (completions_ > 0) return next;
  // Refinement once the screen is still.
  const bool answered = answers_->answered.load() == sent_;
  if (answered && answers_->refinable.load() && passes_ < maxPasses_) return std::max(next, lastChange_ + stillAfter_);
  return Clock::time_point::max();  // settled, or waiting for the session's answer
}

void Encoder::arm(Clock::time_point when) {
  if (!timers_) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (when >= armedFor_) return;  // a timer comes sooner already
    armedFor_ = when;
  }
  timers_->asyncAt(when, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->onTimer();
  });
}

// On the main queue: submits what is owed by now, and arms the timer for
// what is owed next.
void Encoder::onTimer() {
  Clock::time_point next;
  {
    std::lock_guard<std::mutex> lock(mu_);
    armedFor_ = Clock::time_point::max();
    const Clock::time_point now = Clock::now();
    if (due(now) <= now) {
      media::Time pts = capturedPts_;
      if ((pts.flags & media::Time::kValid) && pts.timescale > 0) {
        auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - capturedAt_).count();
        pts.value += int64_t(__int128(elapsed) * pts.timescale / 1000000000);
      }
      if (pending_) {
        submit(std::move(pending_), pendingPts_, Kind::change, now, std::move(pendingChanged_));
        pending_.reset();
      } else {
        submit(last_, pts, completions_ > 0 && !forceKey.load() ? Kind::completion : Kind::refinement, now);
      }
    }
    next = due(now);
  }
  if (next != Clock::time_point::max()) arm(next);
}

}  // namespace sp::video
