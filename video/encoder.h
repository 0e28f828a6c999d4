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
// a still screen, and a still screen does not stay as blurred as the one
// frame's worth of bits its last change got, the encoder sends the current
// picture again once the screen has been still for one and a half frame
// intervals, and then once every interval: the session codes a picture sent
// again right after itself finer each time, so these refinements add what
// the picture still lacks. The first one also completes the last access unit
// for a parser. Refinement ends as soon as one comes back almost empty
// (nothing is left to add), or after half a second of them; a still
// screen then costs nothing. A key-frame request on a still screen is
// answered with the current picture as a key frame within an interval.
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
  void submit(std::shared_ptr<const media::PixelBuffer> image, media::Time pts, bool refinement);  // under mu_
  void arm(Clock::time_point when);
  void onTimer();

  // Refinements after a change, at most: half a second's worth.
  int maxRefinements() const;

  std::unique_ptr<h264::Session> session_;
  int32_t w_;
  int32_t h_;
  const AnnexBWriter* out_;
  MainQueue* timers_;
  const int64_t fps_;
  const Clock::duration interval_;    // one frame
  const Clock::duration stillAfter_;  // no picture for this long: the screen is still
  const size_t settledBelow_;         // a refinement smaller than this adds nothing worth another

  std::mutex mu_;  // orders pictures from the capture queue and the timers
  std::shared_ptr<const media::PixelBuffer> last_;
  media::Time lastPts_;
  Clock::time_point lastAt_;
  int refinementsLeft_ = 0;           // still owed to the last change
  bool refining_ = false;             // the last picture sent was a refinement
  uint64_t change_ = 0;               // pictures from the capture so far
  // The change whose refinement came back almost empty; set on the session's
  // thread, which may outlast the encoder by a picture.
  const std::shared_ptr<std::atomic<uint64_t>> settled_ = std::make_shared<std::atomic<uint64_t>>(~uint64_t(0));
  std::atomic<bool> armed_{false};    // a timer is waiting on `timers_`
};

}  // namespace sp::video
