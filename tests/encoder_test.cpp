#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/scripted/scripted_capture.h"
#include "platform/scripted/scripted_compression.h"
#include "platform/x264/skip_picture.h"
#include "platform/x264/x264_session.h"
#include "common/dispatch.h"
#include "tests/stream_check.h"
#include "tests/support.h"
#include "video/encoder.h"

using namespace sp;
using namespace sp::video;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<const media::PixelBuffer> frame(int32_t w, int32_t h, int i) {
  return std::make_shared<media::PixelBuffer>(scripted::syntheticPicture(w, h, i));
}

const AnnexBWriter nowhere{open("/dev/null", O_WRONLY | O_CLOEXEC)};

TEST(EncoderMake, RefusesSizesNoSessionCanTake) {
  struct Case {
    int64_t w, h;
    bool made;
  } cases[] = {
      {320, 240, true},  {0, 240, false},     {320, 0, false},        {-2, 240, false},
      {321, 240, false},  // x264 takes 4:2:0 in even sizes only
      {2147483648LL, 2, false}, {2, 4294967296LL, false}, {65536, 65536, false}, {16384, 16384, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encoder::make(c.w, c.h, 60, x264::makeSession, nowhere) != nullptr, c.made) << c.w << "x" << c.h;
  }
}

TEST(EncoderForceKey, FirstFrameAndOneFramePerBurstOfRequests) {
  scripted::SessionLog log;
  auto enc = Encoder::make(64, 64, 60, log.factory(), nowhere);
  ASSERT_NE(enc, nullptr);
  auto img = frame(64, 64, 0);
  enc->encode(img, {1, 60, 1});  // first: forced
  enc->encode(img, {2, 60, 1});
  enc->forceKey = true;
  enc->forceKey = true;
  enc->encode(img, {3, 60, 1});  // two requests, one key frame
  enc->encode(img, {4, 60, 1});
  enc->forceKey = true;  // stays until the next frame, however late
  std::this_thread::sleep_for(20ms);
  enc->encode(img, {5, 60, 1});
  std::vector<bool> forced;
  for (const auto& f : log.frames()) forced.push_back(f.options.forceKeyFrame);
  EXPECT_EQ(forced, (std::vector<bool>{true, false, true, false, true}));
}

// An encoder whose timers run on a main queue of their own, on a logging
// session that answers as `answer` says.
struct TimedEncoder {
  explicit TimedEncoder(int64_t fps, scripted::SessionLog::Answer answer = nullptr) {
    log.answer(std::move(answer));
    enc = Encoder::make(64, 64, fps, log.factory(), nowhere, &timers);
  }
  scripted::SessionLog log;
  MainQueue timers;
  std::thread mainThread{[this] { timers.run(); }};
  std::shared_ptr<Encoder> enc;
  ~TimedEncoder() {
    enc.reset();
    timers.stop();
    mainThread.join();
  }
};

// Answers that a picture can be refined `passes` times after it came (its
// completion included), then not.
scripted::SessionLog::Answer refinableFor(int passes) {
  return [passes](const std::vector<scripted::SessionLog::Frame>& frames) -> std::optional<bool> {
    int since = 0;
    for (auto f = frames.rbegin(); f != frames.rend() && f->options.refine; ++f) ++since;
    return since < passes;
  };
}

// The encoder keeps its pace by the time it hands a picture over; the log
// stamps it a moment later, once the session has it. Two stamps may then
// stand closer than the pace by that moment, at most this much.
constexpr auto kHandOver = 3ms;

// The most pictures that reached the session in any second (or `window`).
size_t mostInASecond(const std::vector<scripted::SessionLog::Frame>& frames,
                     std::chrono::steady_clock::duration window = 1s) {
  size_t most = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    size_t n = 0;
    for (size_t j = i; j < frames.size() && frames[j].at - frames[i].at < window; ++j) ++n;
    most = std::max(most, n);
  }
  return most;
}

// A still screen: the picture goes again an interval and a half after it
// came (completing its unit), then once an interval for as long as the
// session can add to it, then never again until something changes.
TEST(EncoderStillScreen, ThePictureIsCompletedThenRefinedUntilTheSessionCanAddNothing) {
  TimedEncoder t(50, refinableFor(6));  // 20 ms a frame
  auto img = frame(64, 64, 0);
  auto start = std::chrono::steady_clock::now();
  t.enc->encode(img, {0, 1000, media::Time::kValid});
  ASSERT_TRUE(t.log.waitFrames(2, 10s));
  EXPECT_GE(t.log.frames()[1].at - start, 30ms) << "completed before the screen was still";
  ASSERT_TRUE(t.log.waitFrames(7, 10s));  // the picture, then six passes
  EXPECT_FALSE(t.log.waitFrames(8, 300ms)) << "refined on after the session could add nothing";
  auto frames = t.log.frames();
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].image, img.get());
    EXPECT_EQ(frames[i].options.refine, i > 0) << i;
    EXPECT_EQ(frames[i].options.forceKeyFrame, i == 0) << i;
    if (i > 0) {
      EXPECT_GE(frames[i].at - frames[i - 1].at, 20ms - kHandOver) << "closer than an interval: " << i;
      EXPECT_GT(frames[i].pts.value, frames[i - 1].pts.value) << "the passes keep time";
    }
  }
}

// A picture the session cannot refine (coded at its finest already) goes
// again twice, an interval apart, to complete its unit for any host (one
// that splits at delimiters, one that holds two units back), then never.
TEST(EncoderStillScreen, APictureThatCannotBeRefinedIsOnlyCompleted) {
  TimedEncoder t(50, [](const auto&) -> std::optional<bool> { return false; });  // 20 ms a frame
  t.enc->encode(frame(64, 64, 0), {0, 1000, media::Time::kValid});
  ASSERT_TRUE(t.log.waitFrames(3, 10s));
  EXPECT_FALSE(t.log.waitFrames(4, 300ms)) << "a settled picture was sent again";
  auto frames = t.log.frames();
  EXPECT_GE(frames[1].at - frames[0].at, 30ms - kHandOver) << "completed before the screen was still";
  EXPECT_GE(frames[2].at - frames[1].at, 20ms - kHandOver) << "closer than an interval";
}

// A key-frame request on a still screen: the picture as a key frame at once
// (where a changing screen's next change would take an interval), completed
// twice from an interval later, and refined again.
TEST(EncoderStillScreen, AKeyRequestIsAnsweredCompletedAndRefined) {
  TimedEncoder t(10, refinableFor(3));  // 100 ms a frame
  auto img = frame(64, 64, 0);
  t.enc->encode(img, {0, 1000, media::Time::kValid});
  ASSERT_TRUE(t.log.waitFrames(4, 10s));  // the picture, two completions, a pass
  ASSERT_FALSE(t.log.waitFrames(5, 300ms));
  auto asked = std::chrono::steady_clock::now();
  t.enc->requestKey();
  ASSERT_TRUE(t.log.waitFrames(8, 10s)) << "the key frame was not completed and refined";
  auto frames = t.log.frames();
  EXPECT_TRUE(frames[4].options.forceKeyFrame);
  EXPECT_LT(frames[4].at - asked, 50ms) << "a key frame on a still screen waited for a change";
  for (size_t i = 5; i < 8; ++i) {
    EXPECT_FALSE(frames[i].options.forceKeyFrame) << i;
    EXPECT_TRUE(frames[i].options.refine) << i;
  }
  EXPECT_GE(frames[5].at - frames[4].at, 100ms - kHandOver) << "the key frame's unit was completed too soon";
  EXPECT_FALSE(t.log.waitFrames(9, 300ms));
}

// A source at a steady pace below the rate asked (half of it, and a sixth:
// a 10 fps video on a 60 fps capture): its pictures come as they are, with
// nothing between them, never more than `fps` a second all told, and the
// refinement once it stops.
// A source of 10 pictures a second; with `twice`, each of them comes again
// 17 ms later, as a compositor that shows one over two of its frames sends it.
TEST(EncoderPace, NeverMoreThanTheRateAskedInAnySecond) {
  using Clock = std::chrono::steady_clock;
  for (int64_t fps : {20, 60}) {
    for (bool twice : {false, true}) {
      TimedEncoder t(fps, [](const auto&) -> std::optional<bool> { return true; });  // always refinable
      std::vector<Clock::time_point> fed;  // when each picture was handed to the encoder
      auto feed = [&](int i, int64_t ms) {
        fed.push_back(Clock::now());
        t.enc->encode(frame(64, 64, i), {ms, 1000, media::Time::kValid});
      };
      for (int i = 0; i < 30; ++i) {  // 10 a second for 3 s
        feed(i, i * 100);
        if (twice) {
          std::this_thread::sleep_for(17ms);
          feed(1000 + i, i * 100 + 17);
          std::this_thread::sleep_for(83ms);
        } else {
          std::this_thread::sleep_for(100ms);
        }
      }
      ASSERT_TRUE(t.log.waitFrames(size_t(30 + fps), 10s)) << fps;  // and a second of refinement
      auto frames = t.log.frames();
      const std::string what = std::to_string(fps) + " fps" + (twice ? ", each picture twice" : "");
      EXPECT_LE(mostInASecond(frames), size_t(fps)) << what;
      // Once the pace is known (from the third picture on), no refinement
      // goes in between: only its two repeats that complete a picture for
      // hosts that wait for more units, where they leave the next picture
      // its turn; the first pictures alone cannot know that more will
      // follow. Every picture goes as it comes.
      size_t refinedBetween = 0, repeats = 0, tooMany = 0, held = 0, changes = 0, sincePicture = 0;
      const bool merges = twice && 1000 / fps > 17;
      for (const auto& f : frames) {
        if (!f.options.refine) {
          // (once the pace is known; a copy sooner than an interval after
          // its picture waits by design, and the newest one wins)
          if (f.pts.value >= 300 && !merges && changes < fed.size() &&
              f.at - fed[changes] > std::chrono::milliseconds(500 / fps)) {
            ++held;
          }
          ++changes;
          sincePicture = 0;
          continue;
        }
        if (f.pts.value < 200 || f.pts.value >= 2900) continue;
        if (!f.options.repeat) {
          ++refinedBetween;
          continue;
        }
        ++repeats;
        tooMany += ++sincePicture > 2;
      }
      if (!merges) {
        EXPECT_EQ(changes, fed.size()) << what;
      }
      EXPECT_EQ(refinedBetween, 0u) << what << ": refined between the pictures of a steady source";
      EXPECT_EQ(tooMany, 0u) << what << ": a picture was repeated more than twice before the next came";
      EXPECT_EQ(held, 0u) << what << ": pictures of the source waited for their turn";
      // At 60 the pictures 100 ms apart leave room for the repeats; at 20,
      // two intervals apart, none.
      if (fps == 60) {
        EXPECT_GT(repeats, 0u) << what << ": no picture of a slow source was completed before the next";
      }
    }
  }
}

// Changes that come faster than the rate asked are paced: the newest one
// waits for its turn, older ones are left out.
TEST(EncoderPace, ChangesFasterThanTheRateWaitAndTheNewestWins) {
  TimedEncoder t(10);  // 100 ms a frame; no answers: no completion or refinement counts here
  auto last = frame(64, 64, 9);
  auto row = [](int i) { return media::Region{false, {{0, i, 64, 1}}}; };
  for (int i = 0; i < 9; ++i) t.enc->encode(frame(64, 64, i), {i, 1000, media::Time::kValid}, row(i));
  t.enc->encode(last, {9, 1000, media::Time::kValid}, row(9));
  ASSERT_TRUE(t.log.waitFrames(2, 10s));
  auto frames = t.log.frames();
  EXPECT_EQ(frames[1].image, last.get());
  // It carries what the left-out ones changed too.
  media::Region changed = media::Region::none();
  for (int i = 1; i < 10; ++i) changed.add(row(i));
  EXPECT_EQ(frames[1].options.changed, changed);
  EXPECT_GE(frames[1].at - frames[0].at, 100ms - kHandOver) << "a change went in before its turn";
}

// A change that comes just after a picture of the still screen (a repeat,
// a pass) goes at once where the last second leaves room: passes go once
// an interval, and waiting out that picture's interval made the first
// change during a refinement late by up to an interval. One just after a
// change still waits for its interval, and one after a second that held
// `fps` pictures for the oldest of them to be a second old.
TEST(EncoderPace, AChangeRightAfterAPictureOfTheStillScreenGoesAtOnceWhereTheSecondHasRoom) {
  constexpr int64_t kFps = 10;
  constexpr auto kInterval = 100ms;
  enum class Waits { no, anInterval, forTheSecond };
  struct Case {
    const char* after;
    size_t before;  // pictures that reach the session before the change is made
    Waits waits;
  };
  const Case cases[] = {
      {"the picture itself (a change)", 1, Waits::anInterval},
      {"its first repeat", 2, Waits::no},
      {"a refinement pass", 4, Waits::no},  // the picture, two repeats, a pass
      {"a second of passes", 10, Waits::forTheSecond},  // and six passes more: ten in the last second
  };
  for (const Case& c : cases) {
    TimedEncoder t(kFps, refinableFor(20));
    auto still = frame(64, 64, 0), change = frame(64, 64, 1);
    t.enc->encode(still, {0, 1000, media::Time::kValid});
    ASSERT_TRUE(t.log.waitFrames(c.before, 10s)) << "waited for " << c.after << " to reach the session";
    const auto made = std::chrono::steady_clock::now();
    t.enc->encode(change, {5000, 1000, media::Time::kValid});
    ASSERT_TRUE(t.log.waitFrames(c.before + 1, 10s)) << "waited for the change made after " << c.after;
    auto frames = t.log.frames();
    const auto& last = frames[c.before - 1];
    const auto& next = frames[c.before];
    ASSERT_EQ(next.image, change.get()) << "the picture after " << c.after << " is not the change";
    EXPECT_FALSE(next.options.refine) << c.after;
    EXPECT_EQ(last.options.refine, c.before > 1) << "the case's picture is not of the kind it names: " << c.after;
    EXPECT_LE(mostInASecond(frames), size_t(kFps)) << c.after;
    switch (c.waits) {
      case Waits::no:
        EXPECT_LT(next.at - made, kInterval / 2) << "a change after " << c.after << " waited for its interval";
        break;
      case Waits::anInterval:
        EXPECT_GE(next.at - last.at, kInterval - kHandOver) << "a change after " << c.after << " went before its turn";
        break;
      case Waits::forTheSecond:
        EXPECT_GE(next.at - frames[c.before - kFps].at, 1s - kHandOver)
            << "a change after " << c.after << " made one too many in a second";
        break;
    }
  }
}

// The session reads the encoder's size from a picture's planes: a picture
// of any other size never reaches it.
TEST(EncoderIntake, APictureOfAnotherSizeIsNotTaken) {
  scripted::SessionLog log;
  auto enc = Encoder::make(64, 64, 60, log.factory(), nowhere);
  enc->encode(frame(32, 32, 0), {1, 60, 1});
  enc->encode(frame(64, 62, 0), {2, 60, 1});
  enc->encode(nullptr, {3, 60, 1});
  enc->encode(frame(64, 64, 0), {4, 60, 1});
  auto frames = log.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].pts.value, 4);
  EXPECT_TRUE(frames[0].options.forceKeyFrame) << "a refused picture took the first key frame";
}

// Units as they leave: never more than the rate in any second, however
// the encode times let them bunch; one waits only as long as that takes.
TEST(EncoderOutputGate, NeverMoreThanTheRateInAnySecondAsUnitsLeave) {
  using Clock = OutputGate::Clock;
  struct Case {
    const char* what;
    int64_t perSecond;
    std::vector<int> ready;  // ms
    std::vector<int> go;     // ms
  };
  const Case cases[] = {
      {"spread out: none waits", 3, {0, 400, 800, 1200, 1600}, {0, 400, 800, 1200, 1600}},
      {"a burst waits for the oldest to be a second old", 3, {0, 10, 20, 30, 40}, {0, 10, 20, 1000, 1010}},
      {"one a few ms early, as a quick encode after a slow one", 2, {0, 500, 990, 1500}, {0, 500, 1000, 1500}},
      {"the waits count, not the readiness", 2, {0, 0, 0, 0}, {0, 0, 1000, 1000}},
      {"no rate: nothing waits", 0, {0, 0, 0}, {0, 0, 0}},
      {"more than a thousand a second: nothing waits", 1001, std::vector<int>(1002, 0), std::vector<int>(1002, 0)},
  };
  for (const Case& c : cases) {
    OutputGate gate(c.perSecond);
    const Clock::time_point t0{};
    std::vector<int> went;
    for (int ms : c.ready) {
      went.push_back(int(std::chrono::duration_cast<std::chrono::milliseconds>(
                             gate.admit(t0 + std::chrono::milliseconds(ms)) - t0)
                             .count()));
    }
    EXPECT_EQ(went, c.go) << c.what;
  }
}

// How a session answers each picture: with a status, a unit or none, and
// whether it can add to the picture (for its first `refinableFor` pictures);
// at once, `late` later from a thread of its own (as x264's does), or never.
struct Answers {
  int32_t status = 0;
  bool unit = true;
  int refinableFor = 0;
  std::optional<std::chrono::milliseconds> late = 0ms;  // none: never
};

// A session that has `logged` log each picture (that one answers nothing)
// and answers it as `answers` says.
class AnsweringAsTold : public h264::Session {
 public:
  AnsweringAsTold(std::unique_ptr<h264::Session> logged, Answers answers)
      : logged_(std::move(logged)), answers_(answers) {}
  ~AnsweringAsTold() override {
    later_.stop();
    thread_.join();
  }
  void encodeFrame(std::shared_ptr<const media::PixelBuffer> image, media::Time pts, media::Time duration,
                   h264::FrameOptions options, h264::OutputHandler handler) override {
    logged_->encodeFrame(std::move(image), pts, duration, options, [](const h264::FrameOutput&) {});
    if (!answers_.late) return;
    auto answer = [a = answers_, refinable = handed_++ < answers_.refinableFor, handler = std::move(handler)] {
      media::CompressedSample sample{false, std::nullopt, std::vector<uint8_t>{0, 0, 0, 1, 0x41}};
      handler({a.status, a.unit ? &sample : nullptr, refinable});
    };
    if (*answers_.late == 0ms) {
      answer();
    } else {
      later_.asyncAfter(*answers_.late, std::move(answer));
    }
  }

 private:
  std::unique_ptr<h264::Session> logged_;
  const Answers answers_;
  int handed_ = 0;
  MainQueue later_;
  std::thread thread_{[this] { later_.run(); }};
};

// An encoder on timers of its own whose session answers as `answers` says.
struct AnsweredEncoder {
  AnsweredEncoder(int64_t fps, Answers answers) {
    enc = Encoder::make(
        64, 64, fps,
        [this, answers](const h264::SessionConfig& c) -> std::unique_ptr<h264::Session> {
          return std::make_unique<AnsweringAsTold>(log.factory()(c), answers);
        },
        nowhere, &timers);
  }
  scripted::SessionLog log;
  MainQueue timers;
  std::thread mainThread{[this] { timers.run(); }};
  std::shared_ptr<Encoder> enc;
  ~AnsweredEncoder() {
    enc.reset();
    timers.stop();
    mainThread.join();
  }
};

// Waits up to `timeout` for the pictures that reached the session to be as
// `done` says; false on a miss.
bool waitUntil(scripted::SessionLog& log, const std::function<bool(const std::vector<scripted::SessionLog::Frame>&)>& done,
               std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto frames = log.frames();
    if (done(frames)) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    log.waitFrames(frames.size() + 1, left);
  }
}

// How many times `picture` went again as a repeat.
size_t repeatsOf(const std::vector<scripted::SessionLog::Frame>& frames, const std::shared_ptr<const media::PixelBuffer>& picture) {
  return size_t(std::count_if(frames.begin(), frames.end(),
                              [&](const auto& f) { return f.image == picture.get() && f.options.repeat; }));
}

// Whatever the session answers, a still picture is completed an interval
// and a half after it came, and again an interval later; it is refined
// after that only where the session's answer to the picture last handed
// over says it can add to it: not a picture it lost, nor one it never
// answered, nor one whose last answer has not come yet. An answer that
// comes after the encoder handed the picture over (as x264's do) starts
// the refinement all the same.
TEST(EncoderStillScreen, ThePictureIsCompletedWhateverTheSessionAnswersAndRefinedOnlyWhereItCanAddToIt) {
  constexpr auto kInterval = 100ms;  // 10 a second
  struct Case {
    const char* what;
    Answers answers;
    bool refined;
  } cases[] = {
      {"a refinable picture, answered at once", {0, true, 1000, 0ms}, true},
      {"a refinable picture, answered a moment later", {0, true, 1000, 20ms}, true},
      {"a picture that cannot be refined", {0, true, 0, 0ms}, false},
      {"a picture the session lost", {-1, false, 1000, 0ms}, false},
      {"a picture never answered", {0, true, 1000, std::nullopt}, false},
      {"a picture refinable until its second repeat, answered more than an interval later", {0, true, 2, 150ms}, false},
  };
  for (const Case& c : cases) {
    AnsweredEncoder t(10, c.answers);
    t.enc->encode(frame(64, 64, 0), {0, 1000, media::Time::kValid});
    ASSERT_TRUE(t.log.waitFrames(3, 10s)) << c.what << ": waited for the picture and its two repeats";
    auto frames = t.log.frames();
    EXPECT_GE(frames[1].at - frames[0].at, kInterval * 3 / 2 - kHandOver) << c.what << ": completed too soon";
    EXPECT_LT(frames[1].at - frames[0].at, kInterval * 4) << c.what << ": completed late";
    EXPECT_GE(frames[2].at - frames[1].at, kInterval - kHandOver) << c.what;
    for (size_t i = 1; i < 3; ++i) EXPECT_TRUE(frames[i].options.refine && frames[i].options.repeat) << c.what << " " << i;
    if (c.refined) {
      ASSERT_TRUE(t.log.waitFrames(4, 10s)) << c.what << ": waited for a pass";
      frames = t.log.frames();
      EXPECT_TRUE(frames[3].options.refine && !frames[3].options.repeat) << c.what;
    } else {
      EXPECT_FALSE(t.log.waitFrames(4, 500ms)) << c.what << ": refined";
    }
  }
}

// A still picture goes again twice as repeats, which code nothing, then as
// passes, which refine it; so does a key frame sent again on the still
// screen.
TEST(EncoderStillScreen, TwoRepeatsCompleteAPictureThenPassesRefineIt) {
  TimedEncoder t(10, refinableFor(4));  // the picture, two repeats, two passes
  t.enc->encode(frame(64, 64, 0), {0, 1000, media::Time::kValid});
  ASSERT_TRUE(t.log.waitFrames(5, 10s)) << "waited for the picture, two repeats and two passes";
  t.enc->requestKey();
  ASSERT_TRUE(t.log.waitFrames(10, 10s)) << "waited for the key frame, two repeats and two passes";
  const auto frames = t.log.frames();
  const std::vector<bool> key = {true, false, false, false, false, true, false, false, false, false};
  const std::vector<bool> repeat = {false, true, true, false, false, false, true, true, false, false};
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(frames[i].options.forceKeyFrame, key[i]) << i;
    EXPECT_EQ(frames[i].options.refine, !key[i]) << i;
    EXPECT_EQ(frames[i].options.repeat, repeat[i]) << i;
  }
}

// However long the session says it can add to a still picture, it is
// refined for four seconds of passes at the most; the next change is
// refined anew.
TEST(EncoderStillScreen, APictureIsRefinedForFourSecondsOfPassesAtMostAndTheNextChangeAnew) {
  constexpr int kPasses = 40;  // four seconds at 10 a second
  TimedEncoder t(10, [](const auto&) -> std::optional<bool> { return true; });  // always refinable
  auto first = frame(64, 64, 0), second = frame(64, 64, 1);
  t.enc->encode(first, {0, 1000, media::Time::kValid});
  ASSERT_TRUE(t.log.waitFrames(3 + kPasses, 20s)) << "waited for the picture, two repeats and " << kPasses << " passes";
  EXPECT_FALSE(t.log.waitFrames(4 + kPasses, 500ms)) << "refined for more than four seconds of passes";
  t.enc->encode(second, {10000, 1000, media::Time::kValid});
  ASSERT_TRUE(t.log.waitFrames(7 + kPasses, 10s)) << "waited for the next change, two repeats and a pass";
  const auto frames = t.log.frames();
  EXPECT_EQ(frames[3 + kPasses].image, second.get());
  EXPECT_EQ(frames[6 + kPasses].image, second.get());
  EXPECT_TRUE(frames[6 + kPasses].options.refine && !frames[6 + kPasses].options.repeat) << "the next change was not refined";
}

// The screen is still once it has been quiet for longer than the source's
// gaps: gaps of up to four intervals whatever they are, and longer ones up
// to half a second where the last two are alike; a picture that comes
// again less than half the source's pace after it (a compositor that shows
// it over two of its frames), once, keeps that pace. Seen in when the
// first pass follows the source's last picture: an interval after its two
// repeats, or, after a steady pace of 400 ms, no sooner than one and a half
// of it.
TEST(EncoderStillScreen, TheScreenIsStillOnceQuietForLongerThanTheSourcesSteadyPace) {
  using Clock = std::chrono::steady_clock;
  constexpr int64_t kFps = 30;  // 33 ms a frame
  struct Case {
    const char* what;
    std::vector<int> gaps;  // ms between the source's pictures
    bool paced;             // the first pass waits for one and a half of 400 ms; else it comes soon
  } cases[] = {
      {"a steady source, 400 ms apart", {400, 400, 400, 400}, true},
      {"a steady source slower than half a second", {700, 700, 700}, false},
      {"gaps unlike each other, the last the longer", {250, 400, 250, 400}, false},
      {"gaps unlike each other, the last the shorter", {400, 250, 400, 250}, false},
      {"a steady source whose last picture came again 160 ms after", {400, 400, 400, 160}, true},
      {"a steady source whose last picture came 240 ms after the one before", {400, 400, 400, 240}, false},
      {"a steady source that then comes 40 ms apart", {400, 400, 400, 40, 40, 40}, false},
  };
  for (const Case& c : cases) {
    TimedEncoder t(kFps, refinableFor(3));  // two repeats and a pass
    std::vector<std::shared_ptr<const media::PixelBuffer>> pictures;
    auto at = Clock::now();
    Clock::time_point lastFed;
    for (size_t i = 0; i <= c.gaps.size(); ++i) {
      if (i > 0) at += std::chrono::milliseconds(c.gaps[i - 1]);
      std::this_thread::sleep_until(at);
      pictures.push_back(frame(64, 64, int(i)));
      lastFed = Clock::now();
      t.enc->encode(pictures.back(), {int64_t(i) * 100, 1000, media::Time::kValid});
    }
    const media::PixelBuffer* last = pictures.back().get();
    auto firstPass = [&](const std::vector<scripted::SessionLog::Frame>& frames) {
      return std::find_if(frames.begin(), frames.end(), [&](const auto& f) {
        return f.image == last && f.options.refine && !f.options.repeat;
      });
    };
    ASSERT_TRUE(waitUntil(t.log, [&](const auto& frames) { return firstPass(frames) != frames.end(); }, 10s))
        << c.what << ": waited for a pass of the last picture";
    const auto frames = t.log.frames();
    const auto after = firstPass(frames)->at - lastFed;
    if (c.paced) {
      EXPECT_GE(after, 580ms) << c.what << ": refined before one and a half of the source's pace";
    } else {
      EXPECT_LT(after, 250ms) << c.what << ": waited for a pace that is none";
    }
  }
}

// Changes up to four intervals apart, whatever their gaps: the screen is
// still once quiet for one and a half of the last gap, but no less than an
// interval and a half and no more than four. Seen in when the last
// picture's first repeat comes (gaps under 60 ms, so that nothing is
// repeated sooner for a slow source).
TEST(EncoderStillScreen, AfterGapsOfUpToFourIntervalsTheScreenIsStillOnceQuietForOneAndAHalfOfTheLast) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* what;
    int64_t fps;
    std::vector<int> gaps;  // ms between the pictures
  } cases[] = {
      {"30 ms apart at 60 a second: one and a half of the gap", 60, {30, 30, 30}},
      {"10 ms apart at 20 a second: an interval and a half", 20, {10, 10, 10, 10}},
      {"uneven, the last 50 ms, at 60 a second: four intervals", 60, {30, 50, 30, 50}},
  };
  for (const Case& c : cases) {
    TimedEncoder t(c.fps, [](const auto&) -> std::optional<bool> { return false; });
    std::vector<std::shared_ptr<const media::PixelBuffer>> pictures;  // kept: the log knows them by address
    auto at = Clock::now();
    Clock::time_point lastFed, fedBefore;
    for (size_t i = 0; i <= c.gaps.size(); ++i) {
      if (i > 0) at += std::chrono::milliseconds(c.gaps[i - 1]);
      std::this_thread::sleep_until(at);
      pictures.push_back(frame(64, 64, int(i)));
      fedBefore = std::exchange(lastFed, Clock::now());
      t.enc->encode(pictures.back(), {int64_t(i) * 10, 1000, media::Time::kValid});
    }
    // The gap as it came (a busy machine wakes this thread late), held
    // between an interval and a half and four intervals.
    const auto interval = std::chrono::duration<double, std::milli>(1000.0 / double(c.fps));
    const auto still = std::clamp(std::chrono::duration<double, std::milli>(1.5 * (lastFed - fedBefore)),
                                  1.5 * interval, 4.0 * interval);
    const auto& last = pictures.back();
    ASSERT_TRUE(waitUntil(t.log, [&](const auto& frames) { return repeatsOf(frames, last) >= 1; }, 10s))
        << c.what << ": waited for a repeat of the last picture";
    const auto frames = t.log.frames();
    const auto repeat = std::find_if(frames.begin(), frames.end(),
                                     [&](const auto& f) { return f.image == last.get() && f.options.repeat; });
    EXPECT_GE(repeat->at - lastFed, still - 4ms) << c.what << ": repeated before the screen was still";
  }
}

// A key frame asked for on a still screen, after a steady source slow
// enough that the screen is still only 600 ms after its last picture: it
// goes at once, is completed an interval later (not as a change is, once
// the screen is still), and refined once the screen has been still as long
// again after it.
TEST(EncoderStillScreen, AKeyFrameOnAStillScreenIsCompletedAtOnceAndRefinedOnceTheScreenIsStillAgain) {
  using Clock = std::chrono::steady_clock;
  // Refinable for one pass after each picture, once a key frame was asked
  // for; never before.
  TimedEncoder t(30, [](const std::vector<scripted::SessionLog::Frame>& frames) -> std::optional<bool> {
    const bool asked = std::any_of(frames.begin() + 1, frames.end(), [](const auto& f) { return f.options.forceKeyFrame; });
    int since = 0;
    for (auto f = frames.rbegin(); f != frames.rend() && f->options.refine; ++f) ++since;
    return asked && since < 3;
  });
  auto at = Clock::now();
  std::vector<std::shared_ptr<const media::PixelBuffer>> pictures;  // kept: the log knows them by address
  for (int i = 0; i < 5; ++i, at += 400ms) {  // a steady 400 ms apart
    std::this_thread::sleep_until(at);
    pictures.push_back(frame(64, 64, i));
    t.enc->encode(pictures.back(), {i * 400, 1000, media::Time::kValid});
  }
  const auto& last = pictures.back();
  ASSERT_TRUE(waitUntil(t.log, [&](const auto& frames) { return repeatsOf(frames, last) >= 2; }, 10s))
      << "waited for the last picture's two repeats";
  std::this_thread::sleep_until(at + 300ms);  // 700 ms after the last: the screen is still
  const auto asked = Clock::now();
  t.enc->requestKey();
  size_t key = 0;
  ASSERT_TRUE(waitUntil(t.log, [&](const auto& frames) {
    for (key = 1; key < frames.size() && !frames[key].options.forceKeyFrame; ++key) {}
    return frames.size() >= key + 4;
  }, 10s)) << "waited for the key frame, two repeats and a pass";
  const auto frames = t.log.frames();
  const auto& asKey = frames[key];
  EXPECT_LT(asKey.at - asked, 50ms) << "a key frame on a still screen waited";
  EXPECT_TRUE(frames[key + 1].options.repeat && frames[key + 2].options.repeat);
  EXPECT_GE(frames[key + 1].at - asKey.at, 33ms - kHandOver);
  EXPECT_LT(frames[key + 1].at - asKey.at, 300ms) << "the key frame was completed only once the screen was still";
  EXPECT_TRUE(frames[key + 3].options.refine && !frames[key + 3].options.repeat);
  EXPECT_GE(frames[key + 3].at - asKey.at, 580ms) << "the key frame was refined before the screen had been still as long";
}

// A change that comes sooner than an interval after the one before waits
// for its turn, and goes when it comes: an interval after that one, not
// later.
TEST(EncoderPace, AChangeThatWaitsForItsTurnGoesWhenItComes) {
  TimedEncoder t(2);  // 500 ms a frame; no answers
  auto next = frame(64, 64, 1);
  t.enc->encode(frame(64, 64, 0), {0, 1000, media::Time::kValid});
  t.enc->encode(next, {10, 1000, media::Time::kValid});
  ASSERT_TRUE(t.log.waitFrames(2, 10s));
  const auto frames = t.log.frames();
  EXPECT_EQ(frames[1].image, next.get());
  EXPECT_GE(frames[1].at - frames[0].at, 500ms - kHandOver) << "went before its turn";
  EXPECT_LT(frames[1].at - frames[0].at, 650ms) << "went late";
}

// A change held because the last second holds `fps` pictures of the still
// screen goes as soon as the oldest of them is a second old: not an
// interval after the one before, which may be later.
TEST(EncoderPace, AChangeHeldForRoomInTheSecondGoesAsSoonAsThereIsRoom) {
  TimedEncoder t(3, refinableFor(20));  // 333 ms a frame: the picture at 0, its repeats at 500 and 833
  auto change = frame(64, 64, 1);
  t.enc->encode(frame(64, 64, 0), {0, 1000, media::Time::kValid});
  ASSERT_TRUE(t.log.waitFrames(3, 10s)) << "waited for the picture and its two repeats";
  t.enc->encode(change, {5000, 1000, media::Time::kValid});
  ASSERT_TRUE(t.log.waitFrames(4, 10s)) << "waited for the change";
  const auto frames = t.log.frames();
  ASSERT_EQ(frames[3].image, change.get());
  EXPECT_GE(frames[3].at - frames[0].at, 1s - kHandOver) << "a change made one too many in a second";
  EXPECT_LT(frames[3].at - frames[0].at, 1080ms) << "a change waited after the second had room";
}

// The pictures after a change that went at once after a pass wait, beside
// their interval, for room in the second: its two repeats do not make one
// too many.
TEST(EncoderPace, TheRepeatsOfAChangeThatWentAtOnceWaitForRoomInTheSecond) {
  constexpr int64_t kFps = 10;
  TimedEncoder t(kFps, refinableFor(20));
  auto change = frame(64, 64, 1);
  t.enc->encode(frame(64, 64, 0), {0, 1000, media::Time::kValid});
  // The picture, two repeats and six passes: nine in the last second.
  ASSERT_TRUE(t.log.waitFrames(9, 10s)) << "waited for nine pictures of the still screen";
  t.enc->encode(change, {5000, 1000, media::Time::kValid});
  ASSERT_TRUE(t.log.waitFrames(12, 10s)) << "waited for the change and its two repeats";
  const auto frames = t.log.frames();
  ASSERT_EQ(frames[9].image, change.get());
  EXPECT_LT(frames[9].at - frames[8].at, 50ms) << "the change did not go at once";
  EXPECT_LE(mostInASecond(frames, 1s - kHandOver), size_t(kFps));
}

// A key-frame request while the screen changes is taken by the next change
// that comes within an interval of it, even one more than an interval
// after the change before: no picture of its own goes between them.
TEST(EncoderPace, AKeyRequestWhileTheScreenChangesIsTakenByTheNextChange) {
  using Clock = std::chrono::steady_clock;
  TimedEncoder t(2);  // 500 ms a frame; no answers, so nothing goes but the changes and their repeats
  auto next = frame(64, 64, 2);
  const auto start = Clock::now();
  t.enc->encode(frame(64, 64, 0), {0, 1000, media::Time::kValid});
  std::this_thread::sleep_until(start + 600ms);
  t.enc->encode(frame(64, 64, 1), {600, 1000, media::Time::kValid});
  std::this_thread::sleep_until(start + 900ms);
  t.enc->requestKey();
  std::this_thread::sleep_until(start + 1200ms);
  t.enc->encode(next, {1200, 1000, media::Time::kValid});
  ASSERT_TRUE(t.log.waitFrames(3, 10s));
  const auto frames = t.log.frames();
  EXPECT_EQ(frames[2].image, next.get()) << "a picture went between the request and the next change";
  EXPECT_TRUE(frames[2].options.forceKeyFrame) << "the next change did not take the key-frame request";
}

// A session that keeps every answer for the test to give.
struct KeptAnswers : h264::Session {
  std::vector<h264::OutputHandler>* kept;
  void encodeFrame(std::shared_ptr<const media::PixelBuffer>, media::Time, media::Time, h264::FrameOptions,
                   h264::OutputHandler handler) override {
    kept->push_back(std::move(handler));
  }
};

// Answers the session gives back to back (one that coded slowly, then
// several quickly) still leave no more than the rate in any second: the
// eleventh of ten a second waits until the first is a second old.
TEST(EncoderOutputGate, UnitsAnsweredInABurstLeaveNoMoreThanTheRateInAnySecond) {
  using Clock = std::chrono::steady_clock;
  std::vector<h264::OutputHandler> kept;
  h264::SessionFactory factory = [&](const h264::SessionConfig&) {
    auto s = std::make_unique<KeptAnswers>();
    s->kept = &kept;
    return std::unique_ptr<h264::Session>(std::move(s));
  };
  auto enc = Encoder::make(64, 64, 10, factory, nowhere);  // no timers: every picture goes as it comes
  for (int i = 0; i < 12; ++i) enc->encode(frame(64, 64, i), {i, 10, media::Time::kValid});
  ASSERT_EQ(kept.size(), 12u);
  media::CompressedSample sample{false, std::nullopt, std::vector<uint8_t>{0, 0, 0, 1, 0x41}};
  std::vector<Clock::time_point> written;
  for (const auto& answer : kept) {
    answer({0, &sample, false});
    written.push_back(Clock::now());
  }
  EXPECT_LT(written[9] - written[0], 500ms) << "units within the rate waited";
  EXPECT_GE(written[10] - written[0], 1s - 5ms) << "the eleventh unit left within a second of the first";
  EXPECT_GE(written[11] - written[1], 1s - 5ms) << "the twelfth unit left within a second of the second";
}

// A source at a steady pace, on a session that cannot refine its pictures:
// each picture of one 60 ms apart or more goes again as its repeats where
// they leave its next picture its turn (300 ms apart at 10 a second: once,
// 150 ms after it, as the second would leave the next picture less than an
// interval; 400 ms apart at 30 a second, twice, though the screen is still
// only 600 ms after it), so that every picture still goes as it comes; a
// faster one's pictures are repeated only once it stops (50 ms apart at 60
// a second).
TEST(EncoderPace, ASlowSourceIsRepeatedBetweenItsPicturesWhereThatLeavesThemTheirTurn) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    int64_t fps;
    std::chrono::milliseconds pace;
    size_t repeatsEach;  // between one picture and the next
  } cases[] = {
      {10, 300ms, 1},
      {30, 400ms, 2},
      {60, 50ms, 0},
  };
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.pace.count()) + " ms apart at " + std::to_string(c.fps) + " a second";
    TimedEncoder t(c.fps, [](const auto&) -> std::optional<bool> { return false; });
    std::vector<Clock::time_point> fed;
    std::vector<std::shared_ptr<const media::PixelBuffer>> pictures;
    auto at = Clock::now();
    for (int i = 0; i < 8; ++i, at += c.pace) {
      std::this_thread::sleep_until(at);
      pictures.push_back(frame(64, 64, i));
      fed.push_back(Clock::now());
      t.enc->encode(pictures.back(), {i * 10, 1000, media::Time::kValid});
    }
    ASSERT_TRUE(waitUntil(t.log, [&](const auto& frames) {
      return std::count_if(frames.begin(), frames.end(), [&](const auto& f) { return f.image == pictures.back().get(); }) >= 3;
    }, 10s)) << what << ": waited for the last picture and its repeats";
    const auto frames = t.log.frames();
    // From the third picture on, once the pace is known.
    for (size_t i = 2; i + 1 < pictures.size(); ++i) {
      const auto mine = std::find_if(frames.begin(), frames.end(), [&](const auto& f) { return f.image == pictures[i].get(); });
      ASSERT_NE(mine, frames.end()) << what << ": picture " << i << " never went";
      EXPECT_LT(mine->at - fed[i], 25ms) << what << ": picture " << i << " waited for its turn";
      EXPECT_EQ(size_t(std::count_if(mine + 1, frames.end(), [&](const auto& f) { return f.image == pictures[i].get(); })),
                c.repeatsEach)
          << what << ": repeats of picture " << i << " before the next";
    }
  }
}

TEST(EncoderMake, RefusedSessionGivesNoEncoder) {
  scripted::SessionLog log;
  EXPECT_EQ(Encoder::make(64, 64, 60, log.factory(true), nowhere), nullptr);
}

// A session that answers every picture with one given output.
struct AnsweringSession : h264::Session {
  int32_t status;
  bool withSample;
  void encodeFrame(std::shared_ptr<const media::PixelBuffer>, media::Time, media::Time, h264::FrameOptions,
                   h264::OutputHandler handler) override {
    media::CompressedSample sample{false, std::vector<media::ParameterSet>{}, std::vector<uint8_t>{0, 0, 0, 1, 0x65}};
    handler({status, withSample ? &sample : nullptr, false});
  }
};

TEST(EncoderOutput, OnlyStatusZeroWithASampleIsWritten) {
  struct Case {
    int32_t status;
    bool withSample;
    size_t bytes;
  } cases[] = {{0, true, 11}, {0, false, 0}, {-1, true, 0}, {1, false, 0}};
  for (const auto& c : cases) {
    test::TempFile file(".h264");
    int fd = open(file.path.c_str(), O_WRONLY | O_TRUNC);
    AnnexBWriter out(fd);
    h264::SessionFactory factory = [&](const h264::SessionConfig&) {
      auto s = std::make_unique<AnsweringSession>();
      s->status = c.status;
      s->withSample = c.withSample;
      return std::unique_ptr<h264::Session>(std::move(s));
    };
    test::StderrCapture err;
    Encoder::make(64, 64, 60, factory, out)->encode(frame(64, 64, 0), {0, 60, 1});
    close(fd);
    EXPECT_EQ(test::readFile(file.path).size(), c.bytes) << c.status << " " << c.withSample;
    EXPECT_EQ(err.text(), "");
  }
}

// Pictures beyond what the x264 session lets wait are dropped; a key-frame
// request that one of them carried goes with the next picture that gets in.
TEST(X264Session, ADroppedPictureHandsItsKeyRequestOn) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> keys;
  auto handler = [&](const h264::FrameOutput& o) {
    std::lock_guard<std::mutex> lock(mu);
    if (o.status == 0 && o.sample) keys.push_back(isKeyFrame(o.sample->notSync));
    cv.notify_all();
  };
  auto session = x264::makeSession(Encoder::config(1280, 720, 60));
  ASSERT_NE(session, nullptr);
  auto img = frame(1280, 720, 0);
  // A burst far beyond the bound: the first picture (forced) and the next two
  // get in while the first is compressed; a request in the middle of the
  // burst lands on a dropped picture.
  for (int i = 0; i < 40; ++i) session->encodeFrame(img, {i, 60, 1}, media::kInvalidTime, {.forceKeyFrame = i == 0 || i == 20}, handler);
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return keys.size() >= 1; }));
  }
  // Wait until the burst has drained, then one more picture takes the request.
  for (;;) {
    std::unique_lock<std::mutex> lock(mu);
    size_t seen = keys.size();
    if (!cv.wait_for(lock, 500ms, [&] { return keys.size() > seen; })) break;
  }
  size_t before;
  {
    std::lock_guard<std::mutex> lock(mu);
    before = keys.size();
    ASSERT_LT(before, 40u);  // some were dropped
  }
  session->encodeFrame(img, {41, 60, 1}, media::kInvalidTime, {}, handler);
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return keys.size() > before; }));
  }
  session.reset();
  EXPECT_TRUE(keys.front());
  EXPECT_EQ(std::count(keys.begin(), keys.end(), true), 2) << "the request of picture 20 was lost or doubled";
}

// Constrained Baseline (profile_idc 66, constraint_set0 and 1): OpenH264
// and every other decoder take it.
TEST(X264Session, SignalsConstrainedBaselineInItsSequenceParameterSet) {
  media::CompressedSample got;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  auto session = x264::makeSession(Encoder::config(320, 240, 60));
  ASSERT_NE(session, nullptr);
  session->encodeFrame(frame(320, 240, 0), {0, 60, 1}, media::kInvalidTime, {.forceKeyFrame = true},
                       [&](const h264::FrameOutput& o) {
                         std::lock_guard<std::mutex> lock(mu);
                         if (o.status == 0 && o.sample) got = *o.sample;
                         done = true;
                         cv.notify_all();
                       });
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return done; }));
  ASSERT_TRUE(got.parameterSets);
  ASSERT_EQ(got.parameterSets->size(), 2u);
  const auto& sps = *(*got.parameterSets)[0];
  const auto& pps = *(*got.parameterSets)[1];
  EXPECT_EQ(sps[0] & 0x1F, 7);
  EXPECT_EQ(sps[1], 66);                 // profile_idc: Baseline
  EXPECT_EQ(sps[2] & 0xC0, 0xC0) << "constraint_set0 and constraint_set1";
  EXPECT_EQ(pps[0] & 0x1F, 8);
  ASSERT_TRUE(got.notSync);
  EXPECT_EQ(*got.notSync, false);
}

// The sets that go out differ from the session's own in one bit, the fixed
// frame rate flag (which the stream below shows clear): nothing else of the
// session's settings is lost by sending them.
TEST(X264Session, ItsParameterSetsAreItsOwnBarTheFixedFrameRate) {
  for (int64_t fps : {30, 60}) {
    auto pair = x264::parameterSetsOf(Encoder::config(1920, 1080, fps));
    ASSERT_EQ(pair.sent.size(), 2u);
    ASSERT_EQ(pair.own.size(), 2u);
    const auto& sent = *pair.sent[0];
    const auto& own = *pair.own[0];
    ASSERT_EQ(sent.size(), own.size()) << fps;
    int bits = 0;
    for (size_t i = 0; i < sent.size(); ++i) bits += __builtin_popcount(unsigned(sent[i] ^ own[i]));
    EXPECT_EQ(bits, 1) << "the SPS differ in more than fixed_frame_rate_flag at " << fps << " fps";
    EXPECT_EQ(*pair.sent[1], *pair.own[1]) << "the PPS differ";
  }
}

int delimiters(const std::string& stream) { return test::accessUnits(stream).count; }

// Pictures through an Encoder on x264 into a file, one at a time so that none
// is dropped for want of room; the stream written.
std::string encodeAll(int64_t fps, const std::vector<std::shared_ptr<const media::PixelBuffer>>& pictures,
                      const std::vector<media::Time>& times) {
  test::TempFile file(".h264");
  int fd = open(file.path.c_str(), O_WRONLY | O_TRUNC);
  AnnexBWriter out(fd);
  {
    auto enc = Encoder::make(pictures[0]->width, pictures[0]->height, fps, x264::makeSession, out);
    for (size_t i = 0; i < pictures.size(); ++i) {
      enc->encode(pictures[i], times[i]);
      for (int t = 0; t < 5000 && delimiters(test::readFile(file.path)) <= int(i); ++t) std::this_thread::sleep_for(1ms);
    }
  }
  close(fd);
  const std::string stream = test::readFile(file.path);
  const test::StreamCheck c = test::checkStream(stream);
  EXPECT_TRUE(c.ok()) << c.summary();
  return stream;
}

// Noise over the whole picture, `spread` levels wide about mid grey.
std::shared_ptr<const media::PixelBuffer> noise(int32_t w, int32_t h, uint32_t seed, uint32_t spread = 220) {
  auto p = std::make_shared<media::PixelBuffer>(media::PixelBuffer::make420v(w, h));
  for (auto& b : p->storage) {
    seed = seed * 1664525u + 1013904223u;
    b = uint8_t(128 - spread / 2 + (seed >> 24) % spread);
  }
  return p;
}

// A session held up (its first answer blocks, as a stalled writer does)
// while pictures keep coming: every picture is answered once, in order, and
// the newest, which found no room, is still coded, with the changes of the
// pictures it replaced (only the first and the last picture are told
// whole; the last decoded picture must be the last one given).
TEST(X264Session, TheNewestPictureIsCodedWhenThoseBeforeItFindNoRoom) {
  constexpr int32_t w = 320, h = 240;
  constexpr int kPictures = 10;
  auto session = x264::makeSession(Encoder::config(w, h, 60));
  ASSERT_NE(session, nullptr);
  test::TempFile file(".h264");
  int fd = open(file.path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  AnnexBWriter out(fd);
  std::mutex mu;
  std::condition_variable cv;
  bool held = true;
  std::vector<int> answered;  // picture numbers, as answered
  std::vector<bool> coded;
  std::vector<std::shared_ptr<const media::PixelBuffer>> pictures;
  // Each picture is the one before with a band of 16 rows of its own new.
  pictures.push_back(noise(w, h, 100));
  for (int i = 1; i < kPictures; ++i) {
    auto next = std::make_shared<media::PixelBuffer>(media::PixelBuffer::make420v(w, h));
    next->storage = pictures.back()->storage;
    auto band = noise(w, h, uint32_t(100 + i));
    std::copy_n(band->planes[0] + size_t(i * 16) * w, size_t(16) * w, next->planes[0] + size_t(i * 16) * w);
    pictures.push_back(next);
  }
  for (int i = 0; i < kPictures; ++i) {
    h264::FrameOptions options;
    options.forceKeyFrame = i == 0;
    options.changed = i == 0 ? media::Region::whole() : media::Region::none();
    if (i > 0) options.changed.rects.push_back({0, i * 16, w, 16});
    session->encodeFrame(pictures[size_t(i)], {i, 60, 1}, media::kInvalidTime, options,
                         [&, i](const h264::FrameOutput& o) {
                           std::unique_lock<std::mutex> lock(mu);
                           if (o.status == 0 && o.sample) out.write(*o.sample);
                           answered.push_back(i);
                           coded.push_back(o.status == 0 && o.sample);
                           cv.notify_all();
                           cv.wait(lock, [&] { return !held; });
                         });
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    held = false;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return answered.size() >= size_t(kPictures); }))
        << "waited for " << kPictures << " answers, had " << answered.size();
  }
  session.reset();
  close(fd);
  std::vector<int> inOrder(kPictures);
  for (int i = 0; i < kPictures; ++i) inOrder[size_t(i)] = i;
  EXPECT_EQ(answered, inOrder);
  EXPECT_TRUE(coded.back()) << "the newest picture was dropped";
  EXPECT_LT(std::count(coded.begin(), coded.end(), true), kPictures) << "none waited for room: the test shows nothing";

  // The newest picture's own change names its band alone: it must be coded
  // where the pictures it replaced changed too.
  std::string decoded = test::shell("ffmpeg -v error -i '" + file.path + "' -f rawvideo -pix_fmt gray -");
  const size_t frameBytes = size_t(w) * h;
  ASSERT_GE(decoded.size(), frameBytes);
  ASSERT_EQ(decoded.size() % frameBytes, 0u);
  const media::PixelBuffer& last = *pictures.back();
  int offRows = 0;
  for (int y = 0; y < h; ++y) {
    long sum = 0;
    for (int x = 0; x < w; ++x) {
      sum += std::abs(int(uint8_t(decoded[decoded.size() - frameBytes + size_t(y) * w + size_t(x)])) -
                      int(last.planes[0][size_t(y) * size_t(last.strides[0]) + size_t(x)]));
    }
    offRows += sum / w > 24;
  }
  EXPECT_EQ(offRows, 0) << "rows of the last decoded picture unlike the newest picture";
}

// Hands pictures to an x264 session one at a time, each waited for, and
// keeps its units in a file and whether each was a key frame.
struct OneByOne {
  OneByOne(int32_t w, int32_t h, int64_t fps) : session(x264::makeSession(Encoder::config(w, h, fps))) {}
  ~OneByOne() { finish(); }
  bool hand(std::shared_ptr<const media::PixelBuffer> picture, h264::FrameOptions options) {
    const int i = handed++;
    session->encodeFrame(picture, {i, 60, 1}, media::kInvalidTime, std::move(options), [this, i](const h264::FrameOutput& o) {
      std::lock_guard<std::mutex> lock(mu);
      if (o.status == 0 && o.sample) {
        out->write(*o.sample);
        keys.push_back(isKeyFrame(o.sample->notSync));
        times.push_back(i / 60.0);
      }
      ++done;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 10s, [&] { return done > i; });
  }
  // The session gone, the stream holds every rule of H.264's.
  void finish() {
    session.reset();
    if (fd < 0) return;
    close(fd);
    fd = -1;
    const test::StreamCheck c = test::checkStream(test::readFile(file.path), times);
    EXPECT_TRUE(c.ok()) << c.summary();
  }
  std::unique_ptr<h264::Session> session;
  test::TempFile file{".h264"};
  int fd = open(file.path.c_str(), O_WRONLY | O_TRUNC);
  std::optional<AnnexBWriter> out{std::in_place, fd};
  std::mutex mu;
  std::condition_variable cv;
  int handed = 0, done = 0;
  std::vector<bool> keys;
  std::vector<double> times;  // of each unit written, in seconds
};

// Small pictures in busy motion spend the rate whatever their size: the
// level their stream is labelled with covers the bits of its busiest second
// and its largest picture (OneByOne checks the stream against it).
TEST(X264Session, ASmallPictureInBusyMotionStaysWithinItsLevel) {
  for (auto [w, h] : {std::pair{332, 250}, std::pair{176, 144}}) {
    OneByOne s(w, h, 60);
    ASSERT_NE(s.session, nullptr);
    for (int i = 0; i < 150; ++i)
      ASSERT_TRUE(s.hand(noise(w, h, uint32_t(i + 1)), {.forceKeyFrame = i == 0})) << "no answer to picture " << i;
    s.finish();
    const test::StreamCheck c = test::checkStream(test::readFile(s.file.path), s.times);
    EXPECT_GT(c.mostBitsInASecond, 4e6) << w << "x" << h << ": the rate was not spent, the level not tried";
    EXPECT_GE(c.levelIdc, 30) << w << "x" << h;
  }
}

// Key frames come at least every two seconds of pictures, but with a
// change: refinement passes on a still screen never turn into key frames.
TEST(X264Session, PeriodicKeyFramesComeWithAChange) {
  OneByOne s(320, 240, 10);  // a key frame every 20 pictures at most
  ASSERT_NE(s.session, nullptr);
  // Noise the rate can pay for at the coarsest quantiser: no change waits.
  auto still = noise(320, 240, 1, 48);
  ASSERT_TRUE(s.hand(still, {.forceKeyFrame = true}));
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(s.hand(still, {.refine = true}));
  ASSERT_TRUE(s.hand(noise(320, 240, 2, 48), {}));
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(s.hand(noise(320, 240, 3 + i, 48), {}));
  s.finish();
  std::vector<size_t> at;
  for (size_t i = 0; i < s.keys.size(); ++i)
    if (s.keys[i]) at.push_back(i);
  EXPECT_EQ(at, (std::vector<size_t>{0, 31, 51})) << "key frames: the first, the change after the still screen, "
                                                     "and 20 pictures after that";
}

// What lies outside a picture's changed region is told to x264 as
// unchanged: a difference there that the region leaves out stays out of the
// stream, and one inside it comes through.
TEST(X264Session, OnlyTheChangedRegionIsCoded) {
  constexpr int32_t w = 320, h = 240;
  OneByOne s(w, h, 60);
  ASSERT_NE(s.session, nullptr);
  auto before = std::make_shared<media::PixelBuffer>(media::PixelBuffer::make420v(w, h));
  std::fill(before->storage.begin(), before->storage.end(), uint8_t(128));
  auto after = std::make_shared<media::PixelBuffer>(media::PixelBuffer::make420v(w, h));
  std::fill(after->storage.begin(), after->storage.end(), uint8_t(128));
  auto paint = [&](int x0, int y0) {
    for (int y = y0; y < y0 + 32; ++y) std::fill_n(after->planes[0] + size_t(y) * w + x0, 32, uint8_t(230));
  };
  paint(32, 32);    // announced
  paint(224, 160);  // not announced
  ASSERT_TRUE(s.hand(before, {.forceKeyFrame = true}));
  media::Region changed = media::Region::none();
  changed.rects.push_back({32, 32, 32, 32});
  ASSERT_TRUE(s.hand(after, {.changed = changed}));
  s.finish();
  std::string decoded = test::shell("ffmpeg -v error -i '" + s.file.path + "' -f rawvideo -pix_fmt yuv420p -");
  const size_t frameBytes = size_t(w) * h * 3 / 2;
  ASSERT_EQ(decoded.size(), frameBytes * 2);
  auto luma = [&](int x, int y) { return int(uint8_t(decoded[frameBytes + size_t(y) * w + size_t(x)])); };
  EXPECT_NEAR(luma(48, 48), 230, 8) << "the change inside the region is missing";
  EXPECT_NEAR(luma(240, 176), 128, 8) << "a difference outside the region was coded";
}

// A change of a few macroblocks inside the picture is written raw: the
// decoders show it exactly, and x264 goes on from it as they do (a change
// around it, which x264 codes against its reference, decodes to the screen
// in both decoders alike).
TEST(X264Session, ASmallChangeIsWrittenRawExactlyAndX264GoesOnFromIt) {
  constexpr int32_t w = 320, h = 240;
  OneByOne s(w, h, 60);
  ASSERT_NE(s.session, nullptr);
  auto copyOf = [&](const media::PixelBuffer& from) {
    auto to = std::make_shared<media::PixelBuffer>(media::PixelBuffer::make420v(w, h));
    for (int p = 0; p < 2; ++p)
      for (int y = 0; y < (p ? h / 2 : h); ++y)
        std::copy_n(from.planes[p] + size_t(y) * size_t(from.strides[p]), w, to->planes[p] + size_t(y) * size_t(to->strides[p]));
    return to;
  };
  // Each sample of `rect` (even corners) set by `f(plane, old value, x, y)`.
  auto paint = [&](media::PixelBuffer& b, media::PixelRect r, auto f) {
    for (int p = 0; p < 2; ++p)
      for (int y = r.y >> p; y < (r.y + r.height) >> p; ++y)
        for (int x = r.x; x < r.x + r.width; ++x) {
          uint8_t& v = b.planes[p][size_t(y) * size_t(b.strides[p]) + size_t(x)];
          v = uint8_t(f(p, int(v), x, y));
        }
  };
  auto region = [](media::PixelRect r) {
    media::Region g = media::Region::none();
    g.rects.push_back(r);
    return g;
  };
  std::vector<std::shared_ptr<const media::PixelBuffer>> shown{frame(w, h, 0)};
  // Noise, which no intra prediction codes well and x264's motion search
  // finds again in its reference.
  const media::PixelRect small{64, 64, 32, 32}, around{48, 48, 96, 96};
  auto noisy = copyOf(*shown[0]);
  paint(*noisy, small, [](int p, int, int x, int y) { return 16 + ((x * 7919 + y * 104729 + p * 31) * 2654435761u >> 13) % 220; });
  shown.push_back(noisy);
  auto brighter = copyOf(*noisy);
  paint(*brighter, around, [](int, int v, int, int) { return std::min(v + 3, 235); });
  shown.push_back(brighter);
  std::vector<size_t> sizes;
  const h264::FrameOptions options[] = {{.forceKeyFrame = true}, {.changed = region(small)}, {.changed = region(around)}};
  for (size_t i = 0; i < shown.size(); ++i) {
    const size_t before = test::readFile(s.file.path).size();
    ASSERT_TRUE(s.hand(shown[i], options[i])) << "no answer to picture " << i;
    sizes.push_back(test::readFile(s.file.path).size() - before);
  }
  s.finish();
  EXPECT_GE(sizes[1], 4u * 384) << "the small change was not written raw";
  EXPECT_LT(sizes[1], 4u * 384 + 64) << "the small change was not written raw";

  test::Decoded d = test::decodeBoth(s.file.path, w, h);
  EXPECT_EQ(d.complaints, "");
  const size_t frameBytes = size_t(w) * h * 3 / 2;
  ASSERT_EQ(d.ffmpeg.size(), frameBytes * shown.size());
  EXPECT_TRUE(d.ffmpeg == d.openh264) << "libavcodec and OpenH264 decode the stream differently";
  // The decoded sample of plane p (0 luma, 1 Cb, 2 Cr) at x, y, and its source.
  auto decoded = [&](size_t i, int p, int x, int y) {
    const size_t at = i * frameBytes + (p == 0 ? 0 : size_t(w) * h + size_t(p - 1) * size_t(w / 2) * (h / 2));
    return int(uint8_t(d.ffmpeg[at + size_t(y) * size_t(p ? w / 2 : w) + size_t(x)]));
  };
  auto source = [&](size_t i, int p, int x, int y) {
    const media::PixelBuffer& b = *shown[i];
    return p == 0 ? int(b.planes[0][size_t(y) * size_t(b.strides[0]) + size_t(x)])
                  : int(b.planes[1][size_t(y) * size_t(b.strides[1]) + size_t(2 * x + p - 1)]);
  };
  int wrong = 0;
  for (int p = 0; p < 3; ++p)
    for (int y = small.y >> !!p; y < (small.y + small.height) >> !!p; ++y)
      for (int x = small.x >> !!p; x < (small.x + small.width) >> !!p; ++x) wrong += decoded(1, p, x, y) != source(1, p, x, y);
  EXPECT_EQ(wrong, 0) << "samples of the raw change that are not the screen's";
  for (int p = 0; p < 3; ++p) {
    double se = 0, n = 0;
    for (int y = around.y >> !!p; y < (around.y + around.height) >> !!p; ++y)
      for (int x = around.x >> !!p; x < (around.x + around.width) >> !!p; ++x, ++n) {
        const int diff = decoded(2, p, x, y) - source(2, p, x, y);
        se += diff * diff;
      }
    EXPECT_GT(10 * std::log10(255.0 * 255.0 * n / std::max(se, 1.0)), 40) << "plane " << p << " of the change after it";
  }
}

// The writer's raw pictures cover every macroblock, wherever the raw ones
// stand (first, last, next to last, all): both decoders read them without
// a complaint, the raw blocks exact and the rest as the picture before.
TEST(SkipPictures, RawBlocksAnywhereDecodeExactlyInBothDecoders) {
  constexpr int32_t w = 64, h = 48;  // 4 x 3 macroblocks
  OneByOne s(w, h, 60);
  ASSERT_NE(s.session, nullptr);
  std::shared_ptr<const media::PixelBuffer> shown = frame(w, h, 0);
  ASSERT_TRUE(s.hand(shown, {.forceKeyFrame = true}));
  s.finish();
  auto skip = x264::SkipPictures::of(x264::parameterSetsOf(Encoder::config(w, h, 60)).sent);
  ASSERT_TRUE(skip);
  std::string stream = test::readFile(s.file.path);
  const std::vector<std::vector<uint8_t>> masks = {
      {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, std::vector<uint8_t>(12, 1), {0, 1, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0}};
  std::vector<std::shared_ptr<const media::PixelBuffer>> sources{shown};
  for (size_t i = 0; i < masks.size(); ++i) {
    std::shared_ptr<const media::PixelBuffer> next = frame(w, h, int(i) + 1);
    std::vector<uint8_t> unit = skip->next(30, *next, masks[i]);
    ASSERT_GE(unit.size(), 5u);
    stream += std::string("\0\0\0\1", 4) + std::string(unit.begin() + 4, unit.end());
    sources.push_back(next);
  }
  test::TempFile file{".h264"};
  {
    const int fd = open(file.path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, stream.data(), stream.size()), ssize_t(stream.size()));
    close(fd);
  }
  test::Decoded d = test::decodeBoth(file.path, w, h);
  EXPECT_EQ(d.complaints, "");
  const size_t frameBytes = size_t(w) * h * 3 / 2;
  ASSERT_EQ(d.ffmpeg.size(), frameBytes * sources.size());
  EXPECT_TRUE(d.ffmpeg == d.openh264) << "libavcodec and OpenH264 decode the stream differently";
  for (size_t i = 0; i < masks.size(); ++i) {
    const char* at = d.ffmpeg.data() + (i + 1) * frameBytes;
    int wrong = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const bool raw = masks[i][size_t(y / 16 * 4 + x / 16)];
        const int want = raw ? sources[i + 1]->planes[0][size_t(y) * size_t(sources[i + 1]->strides[0]) + size_t(x)]
                             : int(uint8_t(at[size_t(y) * w + size_t(x) - frameBytes]));
        wrong += int(uint8_t(at[size_t(y) * w + size_t(x)])) != want;
      }
    EXPECT_EQ(wrong, 0) << "luma samples of raw picture " << i << " that are neither its raw blocks nor the picture before";
  }
}

// Pictures come when the screen changes: the stream claims no fixed rate,
// and the rate control spends the bit rate per second of the pictures' own
// times, whatever the nominal rate.
TEST(X264Session, TimingFollowsThePicturesAndColourIsSignalled) {
  std::vector<std::shared_ptr<const media::PixelBuffer>> pictures;
  std::vector<media::Time> times;
  for (int i = 0; i < 60; ++i) {  // two seconds at 30 a second
    pictures.push_back(noise(320, 240, uint32_t(i), 48));  // more than the rate at the finest, less at the coarsest
    times.push_back({int64_t(i) * 1000000000 / 30, 1000000000, media::Time::kValid});
  }
  std::string at30 = encodeAll(30, pictures, times);
  std::string at240 = encodeAll(240, pictures, times);
  double kbits30 = double(at30.size()) * 8 / 1000 / 2;
  EXPECT_NEAR(kbits30, 6000, 2000) << "kbit/s";
  EXPECT_NEAR(double(at240.size()) / double(at30.size()), 1.0, 0.35) << "a nominal rate of 240 changed the bits spent";

  test::TempFile file(".h264");
  test::writeFile(file.path, at30);
  std::string trace = test::shell("ffmpeg -hide_banner -loglevel info -i '" + file.path +
                                  "' -c copy -bsf:v trace_headers -f null - 2>&1 | grep -E "
                                  "'fixed_frame_rate_flag|colour_primaries|transfer_characteristics|"
                                  "matrix_coefficients|video_full_range_flag' | awk '{print $5, $NF}' | sort -u");
  EXPECT_EQ(trace,
            "colour_primaries 1\nfixed_frame_rate_flag 0\nmatrix_coefficients 6\n"
            "transfer_characteristics 13\nvideo_full_range_flag 0\n");
}

// Frames through Encoder and the writer into a file, decoded by ffprobe.
TEST(EncoderStream, DecodesAsConstrainedBaselineWithDelimitersAndKeyFramesOnRequest) {
  test::TempFile file(".h264");
  int fd = open(file.path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  AnnexBWriter out(fd);
  constexpr int kFrames = 30, kRequestAfter = 12;
  {
    auto enc = Encoder::make(320, 240, 30, x264::makeSession, out);
    ASSERT_NE(enc, nullptr);
    for (int i = 0; i < kFrames; ++i) {
      if (i == kRequestAfter) enc->forceKey = true;
      enc->encode(frame(320, 240, i), {i, 30, 1});
      // One picture at a time, so none is dropped for want of room.
      for (int t = 0; t < 5000 && delimiters(test::readFile(file.path)) <= i; ++t) std::this_thread::sleep_for(1ms);
    }
  }
  close(fd);

  std::string stream = test::readFile(file.path);
  auto units = test::accessUnits(stream);
  EXPECT_TRUE(units.framed) << units.problem;
  EXPECT_EQ(units.count, kFrames);
  EXPECT_EQ(units.idr, (std::vector<int>{0, kRequestAfter}));
  std::string probe = test::shell(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=codec_name,profile,width,height,"
      "nb_read_frames -of default=nw=1 '" + file.path + "'");
  EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
  EXPECT_NE(probe.find("profile=Constrained Baseline"), std::string::npos) << probe;
  EXPECT_NE(probe.find("width=320"), std::string::npos) << probe;
  EXPECT_NE(probe.find("height=240"), std::string::npos) << probe;
  EXPECT_NE(probe.find("nb_read_frames=30"), std::string::npos) << probe;
  std::string keys = test::shell("ffprobe -v error -select_streams v:0 -show_entries frame=key_frame -of csv=p=0 '" +
                                 file.path + "' | tr -d '\\n'");
  std::string expected(kFrames, '0');
  expected[0] = expected[kRequestAfter] = '1';
  EXPECT_EQ(keys, expected);
}

// The quantiser of each picture of an Annex-B stream, as its slices say.
std::vector<int> pictureQps(const std::string& path) {
  std::string trace = test::shell("ffmpeg -hide_banner -i '" + path +
                                  "' -c copy -bsf:v trace_headers -f null - 2>&1 | grep -E "
                                  "'pic_init_qp_minus26|first_mb_in_slice|slice_qp_delta' | awk '{print $5, $NF}'");
  std::vector<int> qps;
  int init = 0;
  bool first = false;
  for (const auto& line : test::lines(trace)) {
    char name[64];
    int value;
    if (std::sscanf(line.c_str(), "%63s %d", name, &value) != 2) continue;
    std::string n = name;
    if (n == "pic_init_qp_minus26") init = value;
    if (n == "first_mb_in_slice") first = value == 0;
    if (n == "slice_qp_delta" && first) qps.push_back(26 + init + value);
  }
  return qps;
}

// A still picture handed over again to be refined: each pass that codes at
// a quantiser finer than the picture's coding so far (or the same, after a
// pass that fell short), never below the floor; a pass that waits for room
// codes nothing, and passes spend no more than the rate's bucket holds; the
// session says when it can add nothing more, and the picture is then far
// sharper than its first coding. A small change after that is coded no
// finer than the floor.
TEST(X264Session, RefinementPassesGoFinerUntilThePictureIsSharp) {
  constexpr int32_t w = 960, h = 540;  // more than the rate can code finely at once
  auto session = x264::makeSession(Encoder::config(w, h, 60));
  ASSERT_NE(session, nullptr);
  auto img = noise(w, h, 7);
  test::TempFile file(".h264");
  int fd = open(file.path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  AnnexBWriter out(fd);
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  bool refinable = true;
  std::vector<size_t> sizes;
  auto hand = [&](std::shared_ptr<const media::PixelBuffer> picture, int i, h264::FrameOptions options) {
    session->encodeFrame(picture, {i, 60, 1}, media::kInvalidTime, options, [&](const h264::FrameOutput& o) {
      if (o.status == 0 && o.sample) out.write(*o.sample);
      std::lock_guard<std::mutex> lock(mu);
      sizes.push_back(o.sample ? o.sample->data->size() : 0);
      refinable = o.refinable;
      ++done;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 10s, [&] { return done > i; });
  };
  int passes = 0;
  ASSERT_TRUE(hand(img, 0, {.forceKeyFrame = true}));
  while (refinable && passes < 600) {
    ++passes;
    ASSERT_TRUE(hand(img, passes, {.refine = true}));
  }
  EXPECT_FALSE(refinable) << "still refinable after " << passes << " passes";
  auto changed = std::make_shared<media::PixelBuffer>(media::PixelBuffer::make420v(w, h));
  changed->storage = img->storage;
  changed->planes[0] = changed->storage.data();
  changed->planes[1] = changed->storage.data() + size_t(w) * h;
  changed->planes[0][0] ^= 0x40;  // one pixel
  ASSERT_TRUE(hand(changed, passes + 1, {}));
  session.reset();
  close(fd);

  std::vector<int> qps = pictureQps(file.path);
  ASSERT_EQ(qps.size(), size_t(passes + 2));
  int coding = 0;
  for (int i = 1; i <= passes; ++i) {
    if (sizes[size_t(i)] < 64) continue;  // skipped macroblocks only: it waited for room
    ++coding;
    EXPECT_LT(qps[size_t(i)], qps[0]) << "pass " << i << " is no finer than the picture's coding";
    EXPECT_LE(qps[size_t(i)], qps[size_t(i - 1)]) << "pass " << i << " is coarser than the one before";
    EXPECT_GE(qps[size_t(i)], x264::kFinestQp) << "pass " << i << " is below the floor";
  }
  EXPECT_GE(qps.back(), x264::kFinestQp) << "a small change was coded below the floor";
  EXPECT_GT(coding, 1) << "passes that coded something";
  // Passes spend what the bucket holds, not more: no second of them (60
  // pictures) beyond one and a half seconds of the rate and one picture.
  const double rate = double(Encoder::config(w, h, 60).averageBitRate);
  for (size_t i = 1; i < sizes.size(); ++i) {
    double sum = 0;
    for (size_t j = i; j < sizes.size() && j < i + 60; ++j) sum += double(sizes[j]) * 8;
    EXPECT_LE(sum, 1.5 * rate + double(sizes[0]) * 8) << "the second of passes from pass " << i;
    if (sum > 1.5 * rate + double(sizes[0]) * 8) break;
  }

  std::string decoded = test::shell("ffmpeg -v error -i '" + file.path + "' -f rawvideo -pix_fmt yuv420p -");
  const size_t frameBytes = size_t(w) * h * 3 / 2;
  ASSERT_EQ(decoded.size(), frameBytes * size_t(passes + 2));
  auto psnr = [&](int n) {
    double se = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        int d = int(uint8_t(decoded[size_t(n) * frameBytes + size_t(y) * w + x])) -
                int(img->planes[0][size_t(y) * size_t(img->strides[0]) + size_t(x)]);
        se += d * d;
      }
    return 10 * std::log10(255.0 * 255.0 * w * h / std::max(se, 1.0));
  };
  EXPECT_GT(psnr(passes), psnr(0) + 10) << "first " << psnr(0) << " dB, after " << passes << " passes";
}

// The bucket of the rate control as the units that came say it stands,
// seen from outside: it starts full, fills at the rate as the pictures'
// times pass (up to half a second of it) and pays for every unit.
struct Bucket {
  double rate, size, fill;
  explicit Bucket(double bitsPerSecond) : rate(bitsPerSecond), size(bitsPerSecond / 2), fill(size) {}
  void elapse(double seconds) { fill = std::min(size, fill + rate * seconds); }
  void pay(double bits) { fill -= bits; }
};

// A still picture of noise refined, a pass each 60th of a second: a pass
// codes only while the bucket holds half its size or more (one that waits
// is a picture of skipped blocks) and, after the first (whose model is a
// guess), spends no more than the bucket held; the picture is sharp within
// the four seconds of passes an encoder hands over at the most.
TEST(X264Session, PassesCodeOnlyWhileTheBucketHoldsHalfItsSizeAndSharpenThePictureWithinFourSeconds) {
  constexpr int32_t w = 960, h = 540;
  constexpr int kMostPasses = 240;  // four seconds at 60 a second
  const auto config = Encoder::config(w, h, 60);
  auto session = x264::makeSession(config);
  ASSERT_NE(session, nullptr);
  auto img = noise(w, h, 7);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<size_t> sizes;
  bool refinable = true;
  auto hand = [&](int i, h264::FrameOptions options) {
    session->encodeFrame(img, {i, 60, media::Time::kValid}, media::kInvalidTime, options, [&](const h264::FrameOutput& o) {
      std::lock_guard<std::mutex> lock(mu);
      sizes.push_back(o.sample ? o.sample->data->size() : 0);
      refinable = o.refinable;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 10s, [&] { return sizes.size() > size_t(i); });
  };
  ASSERT_TRUE(hand(0, {.forceKeyFrame = true}));
  int passes = 0;
  while (refinable && passes < 2 * kMostPasses) {
    ++passes;
    ASSERT_TRUE(hand(passes, {.refine = true})) << "no answer to pass " << passes;
  }
  session.reset();
  EXPECT_LE(passes, kMostPasses) << "the picture was not sharp within four seconds of passes";

  Bucket bucket(double(config.averageBitRate));
  int coding = 0, waited = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (i > 0) bucket.elapse(1.0 / 60);
    const double held = bucket.fill, bits = double(sizes[i]) * 8;
    bucket.pay(bits);
    if (i == 0) continue;
    if (sizes[i] < 64) {
      waited += held < 0.5 * bucket.size;
      continue;
    }
    ++coding;
    EXPECT_GE(held, 0.49 * bucket.size) << "pass " << i << " coded with the bucket below half its size";
    if (coding > 1) {
      EXPECT_LE(bits, held) << "pass " << i << " spent more than the bucket held";
    }
  }
  EXPECT_GT(coding, 1) << "passes that coded";
  EXPECT_GT(waited, 0) << "no pass waited for the bucket: the test shows nothing";
}

// Noise changes at 60 a second until one waits for the bucket, then the
// screen still: the change that waited is coded by a picture of the still
// screen, and the passes after it refine it once the bucket has room (the
// session holds no change any more).
TEST(X264Session, AfterAChangeThatWaitedForTheBucketTheStillScreenIsRefined) {
  constexpr int32_t w = 640, h = 360;
  auto session = x264::makeSession(Encoder::config(w, h, 60));
  ASSERT_NE(session, nullptr);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<size_t> sizes;  // 0: no unit
  auto hand = [&](std::shared_ptr<const media::PixelBuffer> p, int64_t at, h264::FrameOptions o) {
    session->encodeFrame(p, {at, 60, media::Time::kValid}, media::kInvalidTime, o, [&](const h264::FrameOutput& a) {
      std::lock_guard<std::mutex> lock(mu);
      sizes.push_back(a.sample ? a.sample->data->size() : 0);
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 10s, [&] { return sizes.size() > size_t(at); });
  };
  std::shared_ptr<const media::PixelBuffer> last;
  int64_t at = 0;
  for (; at < 120; ++at) {
    last = noise(w, h, uint32_t(at + 1));
    ASSERT_TRUE(hand(last, at, {.forceKeyFrame = at == 0})) << "no answer to picture " << at;
    std::lock_guard<std::mutex> lock(mu);
    if (at >= 30 && sizes.back() == 0) break;
  }
  ASSERT_LT(at, 120) << "no change waited";
  const size_t still = size_t(++at);
  for (int i = 0; i < 120; ++i, ++at) ASSERT_TRUE(hand(last, at, {.refine = true, .repeat = i < 2}));
  session.reset();
  const size_t coded = size_t(std::count_if(sizes.begin() + ptrdiff_t(still), sizes.end(), [](size_t s) { return s >= 64; }));
  EXPECT_GE(coded, 2u) << "of two seconds of the still screen, " << coded << " pictures coded anything";
}

// Changes that cost far less than the model first expects (a gradient that
// moves, whose motion x264 finds) are coded finer as the model learns what
// they cost: four quantisers finer a picture at the most, and at the
// finest within a second.
TEST(X264Session, ChangesThatCostLittleAreCodedFinerAsTheModelLearnsWhatTheyCost) {
  OneByOne s(640, 360, 30);
  ASSERT_NE(s.session, nullptr);
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(s.hand(frame(640, 360, i), {.forceKeyFrame = i == 0})) << "picture " << i;
  s.finish();
  const std::vector<int> qps = pictureQps(s.file.path);
  ASSERT_EQ(qps.size(), 30u);
  for (size_t i = 2; i < qps.size(); ++i) EXPECT_GE(qps[i], qps[i - 1] - 4) << "picture " << i;
  EXPECT_EQ(*std::min_element(qps.begin() + 1, qps.end()), x264::kFinestQp);
}

// A key frame asked for in motion is coded as a key frame (with what a key
// frame may take of the bucket and the key frames' model), not as a change:
// it is not held to four quantisers finer than the change before it.
TEST(X264Session, AKeyFrameAskedForInMotionIsNotHeldToTheStepOfTheChanges) {
  OneByOne s(640, 360, 30);
  ASSERT_NE(s.session, nullptr);
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(s.hand(noise(640, 360, uint32_t(i + 1), 48), {.forceKeyFrame = i == 0 || i == 30})) << "picture " << i;
  }
  s.finish();
  const std::vector<int> qps = pictureQps(s.file.path);
  ASSERT_EQ(qps.size(), s.keys.size());
  const auto asked = std::find(s.keys.begin() + 1, s.keys.end(), true);
  ASSERT_NE(asked, s.keys.end()) << "no key frame came of the one asked for";
  const size_t key = size_t(asked - s.keys.begin());
  EXPECT_LT(qps[key], qps[key - 1] - 4) << "the key frame at " << qps[key] << " after a change at " << qps[key - 1];
}

}  // namespace

// A repeat, and a change or pass that codes nothing, is a picture of
// skipped macroblocks that the session writes itself, numbered among
// x264's pictures (which are numbered anew after it): the stream decodes
// alike in two decoders with nothing said, each such picture shows the
// picture before it exactly, and each picture x264 coded stands near its
// source, across a periodic key frame too.
TEST(X264Session, PicturesThatChangeNothingAreSkippedAndDecodeAlikeInTwoDecoders) {
  constexpr int32_t w = 320, h = 240;
  OneByOne s(w, h, 10);  // a key frame every 20 pictures at most
  ASSERT_NE(s.session, nullptr);
  enum Step { key, change, repeat, pass, unchanged };
  std::vector<Step> steps = {key, repeat, repeat, change, repeat, repeat, repeat, pass, pass, change, unchanged,
                             repeat};
  for (int i = 0; i < 12; ++i) steps.insert(steps.end(), {change, repeat});
  steps.insert(steps.end(), {repeat, repeat, change});
  std::vector<std::shared_ptr<const media::PixelBuffer>> shown;  // the source of each picture
  std::vector<bool> skipped;
  std::vector<size_t> sizes;
  auto current = frame(w, h, 0);
  for (size_t i = 0; i < steps.size(); ++i) {
    h264::FrameOptions o;
    switch (steps[i]) {
      case key: o.forceKeyFrame = true; break;
      case change: current = frame(w, h, int(i)); break;
      case repeat: o.refine = o.repeat = true; break;
      case pass: o.refine = true; break;
      case unchanged: {  // a new picture alike to the one before, all of it named
        auto same = std::make_shared<media::PixelBuffer>(media::PixelBuffer::make420v(w, h));
        for (int p = 0; p < 2; ++p)
          for (int y = 0; y < (p ? h / 2 : h); ++y)
            std::copy_n(current->planes[p] + size_t(y) * size_t(current->strides[p]), w,
                        same->planes[p] + size_t(y) * size_t(same->strides[p]));
        current = same;
        break;
      }
    }
    size_t before = test::readFile(s.file.path).size();
    ASSERT_TRUE(s.hand(current, o)) << "no answer to picture " << i;
    sizes.push_back(test::readFile(s.file.path).size() - before);
    shown.push_back(current);
    skipped.push_back(steps[i] == repeat || steps[i] == unchanged);
  }
  s.finish();

  test::Decoded d = test::decodeBoth(s.file.path, w, h);
  EXPECT_EQ(d.complaints, "");
  const size_t frameBytes = size_t(w) * h * 3 / 2;
  ASSERT_EQ(d.ffmpeg.size(), frameBytes * steps.size());
  EXPECT_TRUE(d.ffmpeg == d.openh264) << "libavcodec and OpenH264 decode the stream differently (" << d.openh264.size()
                                      << " bytes from OpenH264)";
  for (size_t i = 0; i < steps.size(); ++i) {
    const char* at = d.ffmpeg.data() + i * frameBytes;
    if (skipped[i]) {
      EXPECT_LT(sizes[i], 64u) << "picture " << i << " was coded, not skipped";
      EXPECT_TRUE(std::equal(at, at + frameBytes, at - frameBytes)) << "picture " << i << " does not show the one before it";
      continue;
    }
    double se = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int diff = int(uint8_t(at[size_t(y) * w + size_t(x)])) -
                         int(shown[i]->planes[0][size_t(y) * size_t(shown[i]->strides[0]) + size_t(x)]);
        se += diff * diff;
      }
    EXPECT_GT(10 * std::log10(255.0 * 255.0 * w * h / std::max(se, 1.0)), 35) << "picture " << i;
  }
  std::string trace = test::shell("ffmpeg -hide_banner -i '" + s.file.path +
                                  "' -c copy -bsf:v trace_headers -f null - 2>&1 | grep -E "
                                  "' (log2_max_frame_num_minus4|nal_unit_type|frame_num) ' | awk '{print $5, $NF}'");
  // Each slice: its NAL unit type, then its frame number; every reference
  // picture one after the one before, from 0 at each IDR picture.
  int type = 0, maxFrameNum = 16, expected = 0, idrs = 0, slices = 0;
  for (const auto& line : test::lines(trace)) {
    char name[64];
    int v;
    if (std::sscanf(line.c_str(), "%63s %d", name, &v) != 2) continue;
    const std::string n = name;
    if (n == "log2_max_frame_num_minus4") maxFrameNum = 1 << (v + 4);
    if (n == "nal_unit_type") type = v;
    if (n != "frame_num" || (type != 1 && type != 5)) continue;
    ++slices;
    if (type == 5) {
      ++idrs;
      EXPECT_EQ(v, 0) << "slice " << slices;
      expected = 0;
    } else if (v != expected) {
      // A second slice of the same picture carries the same number.
      EXPECT_EQ(v, (expected + 1) % maxFrameNum) << "slice " << slices;
      expected = v;
    }
  }
  EXPECT_GT(slices, int(steps.size()));
  EXPECT_GE(idrs, 2) << "no periodic key frame came";
}

// Pictures that each cost far more than the rate's share, even at the
// coarsest quantiser, leave the bucket short: the changes after them wait
// (answered as dropped, their changes carried on) until it is paid back,
// so no second of the stream holds more than one and a half seconds of the
// rate and a picture; and a repeat on the still screen after them codes
// the last change that waited.
TEST(X264Session, ChangesWaitWhileTheBucketPaysForOnesThatCostMore) {
  constexpr int32_t w = 640, h = 360;
  auto config = Encoder::config(w, h, 60);
  auto session = x264::makeSession(config);
  ASSERT_NE(session, nullptr);
  std::mutex mu;
  std::condition_variable cv;
  struct Answer {
    int64_t at;  // the picture's time, in 1/60 s
    size_t bytes;
    bool sample;
  };
  std::vector<Answer> answers;
  uint32_t lastSeed = 0;
  test::TempFile file(".h264");
  int fd = open(file.path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  {
    AnnexBWriter out(fd);
    auto hand = [&](std::shared_ptr<const media::PixelBuffer> p, int64_t at, h264::FrameOptions o) {
      session->encodeFrame(p, {at, 60, media::Time::kValid}, media::kInvalidTime, o, [&, at](const h264::FrameOutput& a) {
        if (a.status == 0 && a.sample) out.write(*a.sample);
        std::lock_guard<std::mutex> lock(mu);
        answers.push_back({at, a.sample ? a.sample->data->size() : 0, a.sample != nullptr});
        cv.notify_all();
      });
      std::unique_lock<std::mutex> lock(mu);
      return cv.wait_for(lock, 10s, [&] { return answers.size() > size_t(at); });
    };
    std::shared_ptr<const media::PixelBuffer> last;
    int64_t at = 0;
    // Up to two seconds of noise, a new picture each 60th of a second, and
    // the screen still after the first change that waits after the first
    // half second.
    for (; at < 120; ++at) {
      last = noise(w, h, uint32_t(at + 1));
      ASSERT_TRUE(hand(last, at, {.forceKeyFrame = at == 0})) << "no answer to picture " << at;
      std::lock_guard<std::mutex> lock(mu);
      if (at >= 30 && !answers.back().sample) break;
    }
    ASSERT_LT(at, 120) << "no change waited";
    lastSeed = uint32_t(at + 1);
    ++at;
    for (int i = 0; i < 60; ++i, ++at) ASSERT_TRUE(hand(last, at, {.refine = true, .repeat = i < 2}));
    session.reset();
  }
  close(fd);

  size_t largest = 0;
  for (const Answer& a : answers) largest = std::max(largest, a.bytes);
  double most = 0;
  for (size_t i = 0; i < answers.size(); ++i) {
    double sum = 0;
    for (size_t j = i; j < answers.size() && answers[j].at < answers[i].at + 60; ++j) sum += double(answers[j].bytes) * 8;
    most = std::max(most, sum);
  }
  EXPECT_LE(most, 1.5 * double(config.averageBitRate) + double(largest) * 8) << "bits in one second of the stream";
  std::vector<double> times;
  for (const Answer& a : answers)
    if (a.sample) times.push_back(double(a.at) / 60);
  const test::StreamCheck check = test::checkStream(test::readFile(file.path), times);
  EXPECT_TRUE(check.ok()) << check.summary();

  // The first picture that goes out after the change that waited is that
  // change, not the one before it.
  std::string decoded = test::shell("ffmpeg -v error -i '" + file.path + "' -f rawvideo -pix_fmt yuv420p -");
  const size_t frameBytes = size_t(w) * h * 3 / 2;
  size_t index = 0;
  for (const Answer& a : answers) {
    if (!a.sample) continue;
    if (a.at > int64_t(lastSeed - 1)) break;
    ++index;
  }
  ASSERT_GE(decoded.size(), frameBytes * (index + 1));
  const char* shown = decoded.data() + index * frameBytes;
  auto error = [&](const media::PixelBuffer& p) {
    double se = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int d = int(uint8_t(shown[size_t(y) * w + size_t(x)])) - int(p.planes[0][size_t(y) * size_t(p.strides[0]) + size_t(x)]);
        se += d * d;
      }
    return se;
  };
  EXPECT_LT(error(*noise(w, h, lastSeed)), error(*noise(w, h, lastSeed - 1)) / 2) << "the change that waited was not coded by the picture after it";
}
