#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/scripted/scripted_capture.h"
#include "platform/scripted/scripted_compression.h"
#include "platform/x264/x264_session.h"
#include "common/dispatch.h"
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
  for (const auto& f : log.frames()) forced.push_back(f.forceKeyFrame);
  EXPECT_EQ(forced, (std::vector<bool>{true, false, true, false, true}));
}

// An encoder whose still-screen timers run on a main queue of their own.
struct TimedEncoder {
  explicit TimedEncoder(int64_t fps) : enc(Encoder::make(64, 64, fps, log.factory(), nowhere, &timers)) {}
  scripted::SessionLog log;
  MainQueue timers;
  std::thread mainThread{[this] { timers.run(); }};
  std::shared_ptr<Encoder> enc;
  ~TimedEncoder() {
    timers.stop();
    mainThread.join();
  }
};

// A still screen: the last picture goes again, an interval and a half after
// it came and then every interval, half a second's worth at most when no
// refinement comes back empty, and then never again until asked; a
// key-frame request is answered with the same picture as a key frame.
TEST(EncoderStillScreen, RefinesTheLastPictureABoundedNumberOfTimesAndAnswersKeyRequests) {
  TimedEncoder t(48);  // 20.8 ms a frame: 24 refinements at most
  constexpr size_t kSent = 1 + 24;
  auto img = frame(64, 64, 0);
  auto start = std::chrono::steady_clock::now();
  t.enc->encode(img, {0, 1000, media::Time::kValid});
  ASSERT_TRUE(t.log.waitFrames(2, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  ASSERT_TRUE(t.log.waitFrames(kSent, 10s));
  EXPECT_FALSE(t.log.waitFrames(kSent + 1, 300ms)) << "a still screen keeps costing frames";
  for (size_t request = 0; request < 3; ++request) {
    t.enc->requestKey();
    ASSERT_TRUE(t.log.waitFrames(kSent + 1 + request, 10s)) << "request " << request;
  }
  auto frames = t.log.frames();
  ASSERT_EQ(frames.size(), kSent + 3);
  std::vector<bool> keys;
  for (const auto& f : frames) {
    EXPECT_EQ(f.image, img.get());
    keys.push_back(f.forceKeyFrame);
  }
  std::vector<bool> expected(kSent + 3, false);
  expected[0] = expected[kSent] = expected[kSent + 1] = expected[kSent + 2] = true;
  EXPECT_EQ(keys, expected);
  for (size_t i = 1; i < frames.size(); ++i) {
    EXPECT_GT(frames[i].pts.value, frames[i - 1].pts.value) << "the refinements keep time";
    EXPECT_EQ(frames[i].pts.timescale, 1000);
  }
}

// A session whose n-th output is sizes[n] bytes long (the last size from then on).
struct SizedSession : h264::Session {
  explicit SizedSession(std::vector<size_t> s) : sizes(std::move(s)) {}
  void encodeFrame(std::shared_ptr<const media::PixelBuffer>, media::Time, media::Time, bool,
                   h264::OutputHandler handler) override {
    size_t n;
    {
      std::lock_guard<std::mutex> lock(mu);
      n = calls++;
    }
    media::CompressedSample sample{true, std::nullopt, std::vector<uint8_t>(sizes[std::min(n, sizes.size() - 1)])};
    handler(0, &sample);
    cv.notify_all();
  }
  bool waitCalls(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, timeout, [&] { return calls >= n; });
  }
  const std::vector<size_t> sizes;
  std::mutex mu;
  std::condition_variable cv;
  size_t calls = 0;
};

// Refinement ends with the first one that comes back almost empty (about a
// bit a macroblock), and starts again with the next change.
TEST(EncoderStillScreen, RefinementEndsWhenOneComesBackAlmostEmpty) {
  auto session = std::make_unique<SizedSession>(std::vector<size_t>{5000, 3000, 900, 20, 4000, 2500, 10, 5000});
  SizedSession* sized = session.get();
  MainQueue timers;
  std::thread mainThread{[&] { timers.run(); }};
  auto enc = std::make_shared<Encoder>(std::move(session), 64, 64, 50, nowhere, &timers);
  enc->encode(frame(64, 64, 0), {0, 1000, media::Time::kValid});
  // The picture and three refinements, the last of them 20 bytes; then
  // fifteen intervals without one.
  EXPECT_TRUE(sized->waitCalls(4, 10s));
  EXPECT_FALSE(sized->waitCalls(5, 300ms)) << "refined on after an almost empty refinement";
  enc->encode(frame(64, 64, 1), {500, 1000, media::Time::kValid});
  // A change refines again until an output of 10 bytes.
  EXPECT_TRUE(sized->waitCalls(7, 10s));
  EXPECT_FALSE(sized->waitCalls(8, 300ms)) << "refined on after an almost empty refinement";
  enc.reset();
  timers.stop();
  mainThread.join();
}

// While pictures keep coming, nothing is repeated in between.
TEST(EncoderStillScreen, PicturesThatKeepComingAreNotRepeated) {
  TimedEncoder t(1);  // a second a frame: far more than the gaps below, however slow the machine
  for (int i = 0; i < 20; ++i) {
    t.enc->encode(frame(64, 64, i), {i * 5, 1000, media::Time::kValid});
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(t.log.waitFrames(21, 10s));  // one refinement after the last: at 1 a second, that is all
  EXPECT_FALSE(t.log.waitFrames(22, 200ms));
  auto frames = t.log.frames();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(frames[size_t(i)].pts.value, i * 5);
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
  EXPECT_TRUE(frames[0].forceKeyFrame) << "a refused picture took the first key frame";
}

TEST(EncoderMake, RefusedSessionGivesNoEncoder) {
  scripted::SessionLog log;
  EXPECT_EQ(Encoder::make(64, 64, 60, log.factory(true), nowhere), nullptr);
}

// A session that answers every picture with one given output.
struct AnsweringSession : h264::Session {
  int32_t status;
  bool withSample;
  void encodeFrame(std::shared_ptr<const media::PixelBuffer>, media::Time, media::Time, bool,
                   h264::OutputHandler handler) override {
    media::CompressedSample sample{false, std::vector<media::ParameterSet>{}, std::vector<uint8_t>{0, 0, 0, 1, 0x65}};
    handler(status, withSample ? &sample : nullptr);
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
  auto handler = [&](int32_t status, const media::CompressedSample* s) {
    std::lock_guard<std::mutex> lock(mu);
    if (status == 0 && s) keys.push_back(isKeyFrame(s->notSync));
    cv.notify_all();
  };
  auto session = x264::makeSession(Encoder::config(1280, 720, 60));
  ASSERT_NE(session, nullptr);
  auto img = frame(1280, 720, 0);
  // A burst far beyond the bound: the first picture (forced) and the next two
  // get in while the first is compressed; a request in the middle of the
  // burst lands on a dropped picture.
  for (int i = 0; i < 40; ++i) session->encodeFrame(img, {i, 60, 1}, media::kInvalidTime, i == 0 || i == 20, handler);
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
  session->encodeFrame(img, {41, 60, 1}, media::kInvalidTime, false, handler);
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return keys.size() > before; }));
  }
  session.reset();
  EXPECT_TRUE(keys.front());
  EXPECT_EQ(std::count(keys.begin(), keys.end(), true), 2) << "the request of picture 20 was lost or doubled";
}

TEST(X264Session, SignalsHighProfileInItsSequenceParameterSet) {
  media::CompressedSample got;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  auto session = x264::makeSession(Encoder::config(320, 240, 60));
  ASSERT_NE(session, nullptr);
  session->encodeFrame(frame(320, 240, 0), {0, 60, 1}, media::kInvalidTime, true,
                       [&](int32_t status, const media::CompressedSample* s) {
                         std::lock_guard<std::mutex> lock(mu);
                         if (status == 0 && s) got = *s;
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
  EXPECT_EQ(sps[1], 100);  // profile_idc: High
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
  return test::readFile(file.path);
}

std::shared_ptr<const media::PixelBuffer> noise(int32_t w, int32_t h, uint32_t seed) {
  auto p = std::make_shared<media::PixelBuffer>(media::PixelBuffer::make420v(w, h));
  for (auto& b : p->storage) {
    seed = seed * 1664525u + 1013904223u;
    b = uint8_t(16 + (seed >> 24) % 220);
  }
  return p;
}

// Pictures come when the screen changes: the stream claims no fixed rate,
// and the rate control spends the bit rate per second of the pictures' own
// times, whatever the nominal rate.
TEST(X264Session, TimingFollowsThePicturesAndColourIsSignalled) {
  std::vector<std::shared_ptr<const media::PixelBuffer>> pictures;
  std::vector<media::Time> times;
  for (int i = 0; i < 60; ++i) {  // two seconds at 30 a second
    pictures.push_back(noise(320, 240, uint32_t(i)));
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
TEST(EncoderStream, DecodesAsHighProfileWithDelimitersAndKeyFramesOnRequest) {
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
  EXPECT_NE(probe.find("profile=High"), std::string::npos) << probe;
  EXPECT_NE(probe.find("width=320"), std::string::npos) << probe;
  EXPECT_NE(probe.find("height=240"), std::string::npos) << probe;
  EXPECT_NE(probe.find("nb_read_frames=30"), std::string::npos) << probe;
  std::string keys = test::shell("ffprobe -v error -select_streams v:0 -show_entries frame=key_frame -of csv=p=0 '" +
                                 file.path + "' | tr -d '\\n'");
  std::string expected(kFrames, '0');
  expected[0] = expected[kRequestAfter] = '1';
  EXPECT_EQ(keys, expected);
}

// The same picture handed over again is coded finer each time: a still
// screen sharpens rather than staying as its first coding left it.
TEST(X264Session, APictureHandedAgainIsCodedFiner) {
  constexpr int32_t w = 320, h = 240;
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
  constexpr int kPasses = 8;
  for (int i = 0; i < kPasses; ++i) {
    session->encodeFrame(img, {i, 60, 1}, media::kInvalidTime, i == 0,
                         [&](int32_t status, const media::CompressedSample* s) {
                           if (status == 0 && s) out.write(*s);
                           std::lock_guard<std::mutex> lock(mu);
                           ++done;
                           cv.notify_all();
                         });
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return done > i; }));
  }
  session.reset();
  close(fd);

  std::string decoded = test::shell("ffmpeg -v error -i '" + file.path + "' -f rawvideo -pix_fmt yuv420p -");
  const size_t frameBytes = size_t(w) * h * 3 / 2;
  ASSERT_EQ(decoded.size(), frameBytes * kPasses);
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
  EXPECT_GT(psnr(kPasses - 1), psnr(0) + 6) << "first " << psnr(0) << " dB";
}

}  // namespace
