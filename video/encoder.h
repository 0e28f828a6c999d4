#pragma once
// One H.264 compression session with the tool's fixed real-time settings,
// and the pacing of what is handed to it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/dispatch.h"
#include "platform/compression.h"
#include "platform/media.h"
#include "video/annexb.h"
#include "video/output_gate.h"

namespace sp::video {

// Pictures come only when the screen changes, and reach the session no
// closer than one frame interval apart: at most `fps` pictures in any
// second, whatever they are. A picture that comes sooner waits for its
// turn (the newest one wins). The one exception is a change that comes
// after a picture of the still screen (a repeat, a pass, a key frame sent
// again): it goes at once where that leaves `fps` pictures in the last
// second at most, and the pictures after it wait, beside their interval,
// for as many to be left in any second. Passes go once an interval, so a
// change would otherwise wait for up to an interval behind one.
//
// Once the screen is still, the last picture goes again, twice, an interval
// apart: a host that splits the stream at delimiters then has the last unit
// whole, and a decoder that holds two units back shows it. That starts an
// interval and a half after it came, or later while changes keep coming at
// a steady pace, down to two a second; but each picture of a slow steady
// source (60 ms apart or more) goes again so too where both repeats leave
// its next picture its turn, coding nothing. As long as the session says it
// can still add to the picture, it is then refined, once the screen is
// still, one pass an interval, until it is sharp (never between the
// pictures of a video, a slow one included); then nothing more goes until
// the screen changes. A
// key-frame request on a still screen is answered at once with the current
// picture as a key frame (on a changing screen, by the next change within
// an interval), and that picture is completed one interval later and
// refined like any other.
class Encoder : public std::enable_shared_from_this<Encoder> {
 public:
  // A session of w × h pixels at `fps` frames per second whose output goes to
  // `out`, or none when it cannot be made (a size that is not positive or
  // beyond 32 bits included). `out` must outlive the session. The pacing and
  // the work of a still screen are scheduled on `timers`; without one every
  // picture goes as it comes, and nothing else.
  static std::shared_ptr<Encoder> make(int64_t w, int64_t h, int64_t fps, const h264::SessionFactory& factory,
                                       const AnnexBWriter& out, MainQueue* timers = nullptr);

  // Submits one captured picture, which differs from the one before it in
  // `changed`; the next picture after a key-frame request is forced to be a
  // key frame. Returns without waiting for the result.
  void encode(std::shared_ptr<const media::PixelBuffer> image, media::Time pts,
              const media::Region& changed = media::Region::whole());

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
  enum class Kind { change, completion, refinement };

  // The session's answers, written on its thread.
  struct Answers {
    explicit Answers(int64_t fps) : gate(fps) {}
    std::atomic<uint64_t> answered{0};  // pictures answered so far
    std::atomic<bool> refinable{false};  // the last one answered can be refined
    OutputGate gate;                     // the units as they leave
  };

  void submit(std::shared_ptr<const media::PixelBuffer> image, media::Time pts, Kind kind, Clock::time_point now,
              media::Region changed = media::Region::none());  // under mu_
  Clock::time_point due(Clock::time_point now) const;  // the next time work is owed, under mu_
  Clock::time_point changeTurn(Clock::time_point now) const;  // when a change may go, under mu_
  void arm(Clock::time_point when);
  void onTimer();

  std::unique_ptr<h264::Session> session_;
  int32_t w_;
  int32_t h_;
  const AnnexBWriter* out_;
  MainQueue* timers_;
  const Clock::duration interval_;  // one frame, rounded up
  const int maxPasses_;             // refinements of one change at most

  std::mutex mu_;  // orders pictures from the capture queue, the timers and the session's answers
  std::shared_ptr<const media::PixelBuffer> last_;     // the picture submitted last: the screen as it is
  std::shared_ptr<const media::PixelBuffer> pending_;  // a change that waits for its turn
  media::Time pendingPts_;
  media::Region pendingChanged_;  // what it and the changes it replaced changed
  media::Time capturedPts_;          // the last capture's time, and when it came
  Clock::time_point capturedAt_{};
  Clock::time_point lastSubmit_{};   // when a picture last went to the session
  bool stillSent_ = false;           // and it was one of the still screen: a change need not wait for its interval
  OutputGate submitted_;             // the pictures as they went to the session
  Clock::time_point lastChange_{};   // when the screen last changed
  Clock::time_point keyAsked_{};
  Clock::duration stillAfter_;       // no change for this long: the screen is still
  bool started_ = false;             // a picture was submitted
  int completions_ = 0;              // repeats still owed to the last change (or key frame)
  bool keyCompletion_ = false;       // they complete a key frame sent on a still screen
  Clock::duration lastGap_{};        // between the last two changes
  Clock::time_point paceStart_{};    // the change that began the source's last gap
  bool lastSplit_ = false;           // the last change came as a second picture of the one before
  int passes_ = 0;                   // refinements of the last change so far
  uint64_t sent_ = 0;                // pictures submitted so far
  const std::shared_ptr<Answers> answers_;
  Clock::time_point armedFor_ = Clock::time_point::max();  // the timer waiting on `timers_`
};

}  // namespace sp::video
