#pragma once
// One H.264 compression session with the tool's fixed real-time settings.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/dispatch.h"
#include "platform/compression.h"
#include "platform/media.h"
#include "video/annexb.h"

namespace sp::video {

// Pictures come only when the screen changes. So that a host never waits on
// a still screen, the encoder sends the current picture again (a few bytes)
// once the screen has been still for one and a half frame intervals, which
// lets a parser complete the last access unit; and a key-frame request on a
// still screen is answered with the current picture as a key frame within
// that time.
class Encoder : public std::enable_shared_from_this<Encoder> {
 public:
  // A session of w × h pixels at `fps` frames per second whose output goes to
  // `out`, or none when it cannot be made (a size that is not positive or
  // beyond 32 bits included). `out` must outlive the session. Still-screen
  // work is scheduled on `timers`; without one there is none.
  static std::shared_ptr<Encoder> make(int64_t w, int64_t h, int64_t fps, const h264::SessionFactory& factory,
                                       const AnnexBWriter& out, MainQueue* timers = nullptr);

  // Submits one captured picture; the next picture after a key-frame request
  // is forced to be a key frame. Returns without waiting for the result.
  void encode(std::shared_ptr<const media::PixelBuffer> image, media::Time pts);

  // A "k" line: the next picture is a key frame, and the current one is sent
  // again as that key frame if no picture comes within an interval.
  void requestKey();

  // The settings a session is made with.
  static h264::SessionConfig config(int32_t w, int32_t h, int64_t fps);

  int32_t w() const { return w_; }
  int32_t h() const { return h_; }

  // Set by a key-frame request; taken by the next picture submitted. Starts
  // set, so the first picture of every encoder is a key frame.
  std::atomic<bool> forceKey{true};

  Encoder(std::unique_ptr<h264::Session> session, int32_t w, int32_t h, int64_t fps, const AnnexBWriter& out,
          MainQueue* timers);

 private:
  using Clock = std::chrono::steady_clock;
  void submit(std::shared_ptr<const media::PixelBuffer> image, media::Time pts);  // under mu_
  void arm(Clock::time_point when);
  void onTimer();

  std::unique_ptr<h264::Session> session_;
  int32_t w_;
  int32_t h_;
  const AnnexBWriter* out_;
  MainQueue* timers_;
  const Clock::duration stillAfter_;  // no picture for this long: the screen is still

  std::mutex mu_;  // orders pictures from the capture queue and the timers
  std::shared_ptr<const media::PixelBuffer> last_;
  media::Time lastPts_;
  Clock::time_point lastAt_;
  bool repeatDue_ = false;            // the last change has not been sent again
  std::atomic<bool> armed_{false};    // a timer is waiting on `timers_`
};

}  // namespace sp::video
