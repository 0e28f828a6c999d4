/*
 * Checks the capture side against a scripted desktop service, with encoder sessions that log what
 * they are given instead of compressing. The size, scale and frame-acceptance rules are plain
 * functions and are tested from tables. The remaining tests build a Rig, call start(), and follow
 * the path from the service's content answer through target choice and stream configuration to the
 * frames in the session log. Stops travel back from the stream to the capturer, which restarts
 * through the main queue that the Rig serves on its own thread. Playback and encoding go on in
 * other threads, so tests that need frames wait on the service or the log, under a time limit,
 * before they look.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "common/io.h"
#include "platform/scripted/scripted_capture.h"
#include "platform/scripted/scripted_compression.h"
#include "tests/support.h"
#include "video/capturer.h"

using namespace sp;
using namespace sp::video;
using namespace std::chrono_literals;

namespace {


// The source is in points: it is multiplied by the scale, narrowed to maxW if wider, and both
// sides are cut to even numbers. For 1512x982 at scale 2 the pixels are 3024x1964; at maxW 1920
// the height is 1920 * 1964 / 3024 = 1246.98, hence 1246. An odd maxW of 3023 gives 3022x1962. The
// cut goes downwards for negatives too, so maxW -1 comes out as -2.
TEST(ComputeSize, WorkedSizesAndLimits) {
  struct Case {
    const char* what;
    // Wider than int64_t because a cropTop taken off the height can leave that range: 600 less the
    // lowest int64_t is 9223372036854776408, and scale 2 doubles it to 18446744073709552816.
    __int128 srcW, srcH;
    int64_t scale, maxW;
    // The text expected from line(): source width and height, then output width and height. A
    // nullptr means the row has no expected text and is checked for even sides alone.
    const char* line;
  } cases[] = {
      {"display 1512x982", 1512, 982, 2, 1920, "size 1512 982 1920 1246"},
      {"display 1920x1080", 1920, 1080, 2, 1920, "size 1920 1080 1920 1080"},
      {"maxW 3024: exactly the pixel width, no scaling", 1512, 982, 2, 3024, "size 1512 982 3024 1964"},
      {"odd maxW 3023", 1512, 982, 2, 3023, "size 1512 982 3022 1962"},
      {"window 1000x672 (700 less cropTop 28)", 1000, 672, 2, 1920, "size 1000 672 1920 1290"},
      {"window 801x601 at scale 1", 801, 601, 1, 1920, "size 801 601 800 600"},
      {"maxW 0", 1512, 982, 2, 0, "size 1512 982 0 0"},
      {"maxW -1", 1512, 982, 2, -1, "size 1512 982 -2 0"},
      {"width 0 and maxW -1: no division by zero", 0, 982, 2, -1, "size 0 982 -2 0"},
      {"cropTop at the window height", 800, 0, 1, 1920, "size 800 0 800 0"},
      {"cropTop beyond the window height", 800, -20, 1, 1920, "size 800 -20 800 -20"},
      {"maxW at the top of its range", 1512, 982, 2, test::kMax64, "size 1512 982 3024 1964"},
      {"maxW at the bottom of its range", 1512, 982, 2, test::kMin64, "size 1512 982 -9223372036854775808 -5990311732930813388"},
      {"height from cropTop -9223372036854775808",
       800, __int128(600) - test::kMin64, 2, 1920, "size 800 9223372036854776408 1600 18446744073709552816"},
      {"a height whose product with maxW overflows 128 bits",
       test::kMax64, __int128(test::kMax64) - test::kMin64, 2147483647, test::kMax64 - 1, nullptr},
      {"sides whose product with the scale overflows 128 bits",
       __int128(test::kMax64) * __int128(test::kMax64), __int128(test::kMax64) * __int128(test::kMax64), 2147483647, 1920,
       "size 85070591730234615847396907784232501249 85070591730234615847396907784232501249 0 0"},
  };
  for (const auto& c : cases) {
    CaptureSize s = computeSize(c.srcW, c.srcH, c.scale, c.maxW);
    if (c.line) {
      EXPECT_EQ(s.line(), c.line) << c.what;
    }
    // Holds for the extreme and negative rows as well, including the one without an expected line.
    EXPECT_EQ(s.outW % 2, 0) << c.what;
    EXPECT_EQ(s.outH % 2, 0) << c.what;
  }
}

// The result can serve as a multiplier without further checks: 1.99 is cut to 1, anything below 1
// and NAN become 1, and values too large for the range stop at 2147483647.
TEST(WholeScale, CutsTowardZeroAndIsAtLeastOne) {
  struct Case {
    float scale;
    int64_t whole;
  } cases[] = {{1.0f, 1}, {2.0f, 2}, {1.99f, 1}, {0.5f, 1}, {0.0f, 1}, {-3.0f, 1},
               {NAN, 1}, {INFINITY, 2147483647}, {1e30f, 2147483647}};
  for (const auto& c : cases) EXPECT_EQ(wholeScale(c.scale), c.whole) << c.scale;
}

// The refusing rows differ from the "status 0" row in a single field, so a failure points at the
// condition that broke. A missing status counts as usable, while any other number tried, negative
// included, refuses the frame.
TEST(FrameIntake, OutcomeTable) {
  using Status = std::optional<int64_t>;
  struct Case {
    const char* what;
    capture::OutputType type;
    bool valid, image;
    Status status;
    bool encoded;
  } cases[] = {
      {"audio output type with a picture", capture::OutputType::audio, true, true, int64_t(0), false},
      {"not valid", capture::OutputType::screen, false, true, int64_t(0), false},
      {"no picture, status 0", capture::OutputType::screen, true, false, int64_t(0), false},
      {"status 1", capture::OutputType::screen, true, true, int64_t(1), false},
      {"status 7", capture::OutputType::screen, true, true, int64_t(7), false},
      {"status -1", capture::OutputType::screen, true, true, int64_t(-1), false},
      {"status 0", capture::OutputType::screen, true, true, int64_t(0), true},
      {"no status", capture::OutputType::screen, true, true, std::nullopt, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shouldEncode(c.type, c.valid, c.image, c.status), c.encoded) << c.what;
  }
}

// A Capturer on the scripted service, with the main queue served on a thread
// of its own. The capturer goes last, after every queue and worker that may
// still hand it a stream or a start.
struct Rig {
  // Members are destroyed in reverse order of declaration. The log, the service and the writer
  // stand above the capturer because it is given plain pointers to the latter two and a factory
  // from the log, so they have to outlive it.
  scripted::SessionLog log;
  std::unique_ptr<scripted::ScriptedService> service;
  AnnexBWriter out{-1};  // the logging sessions write nothing
  std::shared_ptr<Capturer> cap;
  // Optional, like the worker below, so that the destructor can end it at a chosen moment instead
  // of in member order.
  std::optional<MainQueue> mainQueue{std::in_place};
  std::optional<Worker> starts{std::in_place, "start"};
  std::thread mainThread;

  Rig(scripted::Script script, Settings settings = {})
      : service(std::make_unique<scripted::ScriptedService>(std::move(script))) {
    // The environment points into this Rig, so a Rig must stay where it was built.
    cap = std::make_shared<Capturer>(
        Capturer::Env{settings, service.get(), log.factory(), &out, &*mainQueue, &*starts});
    // Started last, once everything that work on the main queue may touch exists.
    mainThread = std::thread([this] { mainQueue->run(); });
  }
  ~Rig() {
    // The worker goes first: its destruction finishes the work already posted, and that work may
    // still need the main queue.
    starts.reset();
    // run() goes on until the queue is stopped, so a join before this would not return. The queue
    // itself may go only after the join, as the thread is still inside it until then.
    mainQueue->stop();
    mainThread.join();
    mainQueue.reset();  // lets go of the streams it still held
  }
};

capture::Content content(std::vector<capture::Display> displays, std::vector<capture::Window> windows = {}) {
  capture::Content c;
  c.displays = std::move(displays);
  c.windows = std::move(windows);
  return c;
}

// Sizes follow from the target and its scale. The window of 1000.7x700.9 is cut to 1000x700, and
// cropTop 28 leaves 672 rows, taken from a source rectangle that starts at y 28. A negative
// cropTop of -9 adds to the height instead, 601 + 9 = 610, and sets no rectangle. Displays ignore
// cropTop altogether.
TEST(CapturerStart, ChoosesTheTargetAndConfiguresStreamAndEncoder) {
  struct Case {
    const char* what;
    capture::Content content;
    Settings settings;
    uint32_t expectDisplay;  // 0 for a window
    int64_t width, height;
    std::optional<capture::Rect> sourceRect;
  } cases[] = {
      {"the main display among others", content({{3, 800, 600}, {7, 1512, 982}}), {}, 7, 1920, 1246, std::nullopt},
      {"no main display: the first listed", content({{3, 800, 600}, {4, 1512, 982}}), {}, 3, 1600, 1200, std::nullopt},
      {"display with cropTop: no source rectangle", content({{7, 1512, 982}}), {30, 1920, std::nullopt, 100}, 7, 1920, 1246,
       std::nullopt},
      {"window with cropTop 28", content({{7, 1512, 982}}, {{1, {0, 0, 10, 10}}, {4711, {5, 5, 1000.7, 700.9}}}),
       {30, 1920, 4711u, 28}, 0, 1000, 672, capture::Rect{0, 28, 1000, 672}},
      {"window with cropTop 0", content({{7, 1512, 982}}, {{4711, {5, 5, 801, 601}}}), {30, 1920, 4711u, 0}, 0, 800, 600,
       std::nullopt},
      {"window with a negative cropTop", content({{7, 1512, 982}}, {{4711, {5, 5, 801, 601}}}), {30, 1920, 4711u, -9}, 0,
       800, 610, std::nullopt},
  };
  for (const auto& c : cases) {
    scripted::Script script;
    // The same for all rows: the row that lists displays 3 and 4 has no match for 7 and so
    // exercises the fallback to the first one.
    script.mainDisplayID = 7;
    // Applies to windows. The displays in this table still come out at 2 pixels per point, as
    // 800x600 giving 1600x1200 shows.
    script.pointPixelScale = 1.0f;
    script.answers = {{c.content, std::nullopt}};
    Rig rig(script, c.settings);
    rig.cap->start();
    // Read without waiting: the stream and its encoder are expected to exist by the time start()
    // returns.
    auto made = rig.service->streamsMade();
    ASSERT_EQ(made.size(), 1u) << c.what;
    const auto& m = made[0];
    if (c.expectDisplay) {
      EXPECT_EQ(m.filter.kind, capture::Filter::Kind::display) << c.what;
      EXPECT_EQ(m.filter.display.displayID, c.expectDisplay) << c.what;
    } else {
      EXPECT_EQ(m.filter.kind, capture::Filter::Kind::window) << c.what;
      // winID may be read here because the rows with expectDisplay 0 are the ones that set it.
      EXPECT_EQ(m.filter.window.windowID, *c.settings.winID) << c.what;
    }
    EXPECT_EQ(m.configuration.width, c.width) << c.what;
    EXPECT_EQ(m.configuration.height, c.height) << c.what;
    EXPECT_EQ(m.configuration.sourceRect, c.sourceRect) << c.what;
    // One frame interval as a fraction of a second, so 30 frames per second gives 1/30.
    EXPECT_EQ(m.configuration.minimumFrameInterval, (media::Time{1, int32_t(c.settings.fps), media::Time::kValid}))
        << c.what;
    EXPECT_FALSE(m.configuration.sound) << c.what;
    EXPECT_EQ(m.configuration.showsCursor, c.expectDisplay != 0) << c.what;
    EXPECT_EQ(m.configuration.queueDepth, 4) << c.what;

    auto configs = rig.log.configs();
    ASSERT_EQ(configs.size(), 1u) << c.what;
    EXPECT_EQ(configs[0].width, c.width) << c.what;
    EXPECT_EQ(configs[0].height, c.height) << c.what;
    // Counted in frames, two seconds' worth: 60 at 30 frames per second.
    EXPECT_EQ(configs[0].maxKeyFrameInterval, c.settings.fps * 2) << c.what;
    EXPECT_EQ(configs[0].expectedFrameRate, c.settings.fps) << c.what;
    // The same for all rows, whatever the picture size.
    EXPECT_EQ(configs[0].averageBitRate, 6000000) << c.what;
    EXPECT_TRUE(configs[0].realTime && configs[0].lowLatencyRateControl) << c.what;
    EXPECT_FALSE(configs[0].highProfile) << "High's streams are refused by OpenH264 at fine quantisers: " << c.what;
    EXPECT_FALSE(configs[0].allowFrameReordering) << c.what;
    ASSERT_NE(rig.cap->enc(), nullptr);
    EXPECT_EQ(rig.cap->enc()->w(), c.width);
  }
}

// A display or a window at the pixels per point of its filter (a plain
// screen at 1 is not blown up), or at 2 from a service that does not say.
TEST(CapturerStart, ScaleFollowsTheFilterOrIsTwoWithoutIt) {
  struct Case {
    const char* what;
    std::optional<uint32_t> winID;
    bool has;
    // The two scales differ in the rows "display at 2" and "window at 1", so reading the wrong one
    // would change the size.
    float displayScale, windowScale;
    int64_t width, height;
  } cases[] = {
      {"display at 1", std::nullopt, true, 1.0f, 1.0f, 1512, 982},
      {"display at 2", std::nullopt, true, 2.0f, 1.0f, 3024, 1964},
      {"display at 1.5: whole pixels, cut", std::nullopt, true, 1.5f, 1.0f, 1512, 982},
      {"display without a scale", std::nullopt, false, 1.0f, 1.0f, 3024, 1964},
      {"window at 1", 9u, true, 2.0f, 1.0f, 800, 600},
      {"window without a scale", 9u, false, 1.0f, 1.0f, 1602, 1202},
  };
  for (const auto& c : cases) {
    scripted::Script script;
    script.hasPointPixelScale = c.has;
    script.displayPointPixelScale = c.displayScale;
    script.pointPixelScale = c.windowScale;
    script.answers = {{content({{1, 1512, 982}}, {{9, {0, 0, 801, 601}}}), std::nullopt}};
    // A maxW of 4000 lies above the widest result, 3024, so the scale alone decides the size.
    Rig rig(script, {60, 4000, c.winID, 0});
    rig.cap->start();
    auto made = rig.service->streamsMade();
    ASSERT_EQ(made.size(), 1u) << c.what;
    EXPECT_EQ(made[0].configuration.width, c.width) << c.what;
    EXPECT_EQ(made[0].configuration.height, c.height) << c.what;
  }
}

// Builds a usable 2x2 picture by default; a caller spoils one property at a time. The extra flag
// bit beside kValid lets a test see that the flags of a time pass through unchanged.
media::SampleBuffer picture(int64_t ptsValue, std::optional<int64_t> status, bool valid = true,
                            bool withImage = true) {
  media::SampleBuffer s;
  s.valid = valid;
  if (withImage) s.image = std::make_shared<media::PixelBuffer>(media::PixelBuffer::make420v(2, 2));
  s.frameStatus = std::move(status);
  s.pts = media::Time{ptsValue, 600, media::Time::kValid | 2};
  return s;
}

TEST(CapturerIntake, UsableFramesReachTheEncoderInOrderWithTheirTimes) {
  scripted::StreamScript stream;
  // Samples 2 and 7 carry a status other than 0, 4 is not valid and 5 has no picture, which leaves
  // 1, 3, 6 and 8 for the encoder.
  stream.samples = {picture(1, 0),        picture(2, 1),           picture(3, std::nullopt),
                    picture(4, 0, false), picture(5, 0, true, false), picture(6, std::nullopt),
                    picture(7, 3),        picture(8, 0)};
  // What each one changed goes with it.
  stream.samples[2].changed = {false, {{0, 0, 1, 1}}};
  // Indexes are one below the time values: entries 2, 5 and 7 are the pictures timed 3, 6 and 8,
  // all of which get through.
  stream.samples[5].changed = media::Region::none();
  stream.samples[7].changed = {false, {{1, 0, 1, 2}, {0, 1, 1, 1}}};
  stream.frameGap = 25ms;  // more than an interval: each picture has its turn
  scripted::Script script;
  script.answers = {{content({{1, 1, 1}}), std::nullopt}};  // 2x2 pictures, as picture() makes
  script.streams = {stream};
  Rig rig(script);
  rig.cap->start();
  // Says that the stream has delivered its samples, not that they are encoded, hence the loop
  // below.
  ASSERT_TRUE(rig.service->waitPlayed(1, 10s));
  // The captured pictures (the encoder adds completions of its own), once
  // the last has had its turn.
  std::vector<scripted::SessionLog::Frame> frames;
  // The deadline is fixed once, so all rounds together wait at most about ten seconds.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;;) {
    frames.clear();
    for (const auto& f : rig.log.frames()) {
      if (!f.options.refine) frames.push_back(f);
    }
    if (!frames.empty() && frames.back().pts.value == 8) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // On a timeout the loop ends without failing; the comparison of times below then shows which
    // pictures are absent.
    if (left.count() <= 0 || !rig.log.waitFrames(rig.log.frames().size() + 1, left)) break;
  }
  std::vector<int64_t> pts;
  for (const auto& f : frames) {
    pts.push_back(f.pts.value);
    EXPECT_EQ(f.pts.timescale, 600);
    EXPECT_EQ(f.pts.flags, media::Time::kValid | 2);
    EXPECT_EQ(f.duration, media::kInvalidTime);
  }
  EXPECT_EQ(pts, (std::vector<int64_t>{1, 3, 6, 8}));
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_TRUE(frames[0].options.forceKeyFrame);  // a new encoder's first frame
  EXPECT_FALSE(frames[1].options.forceKeyFrame);
  EXPECT_EQ(frames[0].options.changed, media::Region::whole());
  EXPECT_EQ(frames[1].options.changed, stream.samples[2].changed);
  EXPECT_EQ(frames[2].options.changed, media::Region::none());
  EXPECT_EQ(frames[3].options.changed, stream.samples[7].changed);
}

// Only the current stream counts: a picture or a stop of any other stream
// (one replaced, or one that stopped already) is not taken.
TEST(CapturerIntake, PicturesAndStopsOfAnotherStreamAreIgnored) {
  scripted::Script script;
  script.answers = {{content({{1, 1, 1}}), std::nullopt}};  // 2x2 pictures, as picture() makes
  Rig rig(script);
  // Made directly through the service, so the capturer never took it as its own stream.
  auto other = rig.service->makeStream({}, {}, *rig.cap);
  test::StderrCapture err;
  // Before start() there is no current stream at all; the second picture, after start(), meets one
  // that is not the sender.
  rig.cap->didOutputSampleBuffer(*other, picture(1, std::nullopt), capture::OutputType::screen);
  rig.cap->start();
  rig.cap->didOutputSampleBuffer(*other, picture(2, std::nullopt), capture::OutputType::screen);
  rig.cap->didStopWithError(*other, capture::Error{"not mine"});
  EXPECT_TRUE(rig.log.frames().empty());
  EXPECT_EQ(rig.cap->retries(), 0);
  // The size line comes from start(). The foreign stop adds no line of its own.
  EXPECT_EQ(err.text(), "size 1 1 2 2\n");
}

// A stream that stops while it starts is not kept as the running one: what
// it still delivers once its start completes goes nowhere, and its restart
// brings the next stream.
TEST(CapturerRestart, AStreamThatStopsWhileItStartsIsNotKept) {
  scripted::StreamScript first;
  first.stops = {capture::Error{"gone at once"}};
  first.stopsBeforeStart = first.repliesAfterStops = true;
  // Times from 1000 up mark the pictures of the stopped stream; those of the second stream stay
  // below, which is how the last check tells them apart.
  for (int i = 0; i < 5; ++i) first.samples.push_back(picture(1000 + i, 0));
  scripted::StreamScript second;
  second.syntheticFrames = 3;
  scripted::Script script;
  script.answers = {{content({{1, 1, 1}}), std::nullopt}};
  script.streams = {first, second};
  Rig rig(script);
  rig.cap->start();
  ASSERT_TRUE(rig.service->waitPlayed(2, 10s)) << "the restart's stream did not play";
  ASSERT_TRUE(rig.log.waitFrames(3, 10s));
  EXPECT_EQ(rig.cap->retries(), 1);
  for (const auto& f : rig.log.frames()) EXPECT_LT(f.pts.value, 1000) << "a picture of the stopped stream was encoded";
}

// As the tool ends it closes the capture, and the desktop's side may go
// with it: that is no stop. No line, no restart.
TEST(CapturerEndDeathTest, AStopAsTheToolEndsIsNotReported) {
  // The child process runs the test binary afresh instead of continuing from a fork, which matters
  // in a program that has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto runThenEnd = [] {
    scripted::StreamScript stream;
    stream.syntheticFrames = 1;
    stream.stops = {capture::Error{"the desktop went away"}};
    stream.stopsAsTheProcessEnds = true;
    scripted::Script script;
    script.answers = {{content({{1, 1, 1}}), std::nullopt}};
    script.streams = {stream};
    Rig rig(script);
    rig.cap->start();
    // A status of its own, so that a stream that never played is not mistaken for the clean end
    // with 0.
    if (!rig.service->waitPlayed(1, 10s)) _exit(9);
    exitWhole(0);
  };
  // The anchors make the size line the whole of standard error, so any report of the stop fails
  // the match.
  EXPECT_EXIT(runThenEnd(), testing::ExitedWithCode(0), "^size 1 1 2 2\n$");
}

TEST(CapturerRestart, AStopRestartsNoSoonerThanHalfASecondWithANewEncoder) {
  scripted::StreamScript first;
  first.syntheticFrames = 2;
  first.stops = {capture::Error{"boom"}};
  scripted::StreamScript second;
  second.syntheticFrames = 2;
  scripted::Script script;
  // Two answers of different sizes: the restart must ask again, and 60x40 at 2 pixels per point
  // gives the width of 120 checked below.
  script.answers = {{content({{1, 100, 50}}), std::nullopt}, {content({{1, 60, 40}}), std::nullopt}};
  script.streams = {first, second};
  Rig rig(script);
  rig.cap->start();
  auto firstEncoder = rig.cap->enc();
  ASSERT_TRUE(rig.service->waitPlayed(2, 10s));
  ASSERT_TRUE(rig.log.waitFrames(5, 10s));  // two and a repeat, then two

  EXPECT_EQ(rig.cap->retries(), 1);
  auto made = rig.service->streamsMade();
  ASSERT_EQ(made.size(), 2u);
  auto stops = rig.service->stopTimes();
  ASSERT_EQ(stops.size(), 1u);
  // Measured from the stop to the making of the next stream.
  EXPECT_GE(made[1].at - stops[0], 500ms);
  // The restart looked again: a new size, a new encoder.
  EXPECT_EQ(made[1].configuration.width, 120);
  EXPECT_EQ(rig.log.configs().size(), 2u);
  EXPECT_NE(rig.cap->enc(), firstEncoder);
  auto frames = rig.log.frames();
  // Sessions are numbered from 0, so 1 is the encoder made by the restart.
  auto newFirst = std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.session == 1; });
  ASSERT_NE(newFirst, frames.end());
  EXPECT_TRUE(newFirst->options.forceKeyFrame);  // the new encoder's first picture
}

TEST(CapturerRestart, StopsInFlightTogetherCountOnceAndRestartOnce) {
  scripted::StreamScript first;
  first.stops = {capture::Error{"one"}, capture::Error{"two"}, capture::Error{"three"}};
  scripted::Script script;
  script.answers = {{content({{1, 100, 50}}), std::nullopt}};
  // The second stream has no stops scripted, so any further retry could come from the first three
  // alone.
  script.streams = {first, scripted::StreamScript{}};
  Rig rig(script);
  rig.cap->start();
  ASSERT_TRUE(rig.service->waitPlayed(2, 10s));
  // Longer than the half second a restart waits, so a surplus one would have shown up by now.
  std::this_thread::sleep_for(700ms);  // time for a second restart, were one scheduled
  EXPECT_EQ(rig.cap->retries(), 1);
  EXPECT_EQ(rig.service->streamsMade().size(), 2u);
  // One request for the first start and one for the restart; the single scripted answer serves
  // both.
  EXPECT_EQ(rig.service->contentRequests(), 2);
}

}  // namespace
