#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "platform/scripted/scripted_capture.h"
#include "platform/scripted/scripted_compression.h"
#include "platform/x264/x264_session.h"
#include "tests/support.h"
#include "video/encoder.h"

using namespace sp;
using namespace sp::video;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<const media::PixelBuffer> frame(int32_t w, int32_t h, int i) {
  return std::make_shared<media::PixelBuffer>(scripted::syntheticPicture(w, h, i));
}

TEST(EncoderConfig, FollowsTheFrameRateOnly) {
  struct Case {
    int64_t fps, keyInterval;
  } cases[] = {{60, 120}, {30, 60}, {1, 2}};
  for (const auto& c : cases) {
    for (auto [w, h] : {std::pair{1920, 1080}, std::pair{320, 240}}) {
      auto config = Encoder::config(w, h, c.fps);
      EXPECT_EQ(config.maxKeyFrameInterval, c.keyInterval);
      EXPECT_EQ(config.expectedFrameRate, c.fps);
      EXPECT_EQ(config.averageBitRate, 6000000);
      EXPECT_EQ(config.width, w);
      EXPECT_EQ(config.height, h);
    }
  }
}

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
    EXPECT_EQ(Encoder::make(c.w, c.h, 60, x264::makeSession) != nullptr, c.made) << c.w << "x" << c.h;
  }
}

TEST(EncoderForceKey, FirstFrameAndOneFramePerBurstOfRequests) {
  scripted::SessionRecorder recorder;
  auto enc = Encoder::make(64, 64, 60, recorder.factory());
  ASSERT_NE(enc, nullptr);
  auto img = frame(64, 64, 0);
  enc->encode(img, {1, 60, 1, 0});  // first: forced
  enc->encode(img, {2, 60, 1, 0});
  enc->forceKey = true;
  enc->forceKey = true;
  enc->encode(img, {3, 60, 1, 0});  // two requests, one key frame
  enc->encode(img, {4, 60, 1, 0});
  enc->forceKey = true;  // stays until the next frame, however late
  std::this_thread::sleep_for(20ms);
  enc->encode(img, {5, 60, 1, 0});
  std::vector<bool> forced;
  for (const auto& f : recorder.frames()) forced.push_back(f.forceKeyFrame);
  EXPECT_EQ(forced, (std::vector<bool>{true, false, true, false, true}));
}

TEST(EncoderMake, RefusedSessionGivesNoEncoder) {
  scripted::SessionRecorder recorder;
  EXPECT_EQ(Encoder::make(64, 64, 60, recorder.factory(true)), nullptr);
}

TEST(X264Session, SignalsHighProfileInItsSequenceParameterSet) {
  media::CompressedSample got;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  auto session = x264::makeSession(Encoder::config(320, 240, 60));
  ASSERT_NE(session, nullptr);
  session->encodeFrame(frame(320, 240, 0), {0, 60, 1, 0}, media::kInvalidTime, true,
                       [&](int32_t status, uint32_t, const media::CompressedSample* s) {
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
  ASSERT_TRUE(got.attachments);
  EXPECT_EQ(std::get<bool>(got.attachments->at(0).at(media::kNotSync)), false);
}

int delimiters(const std::string& stream) {
  int n = 0;
  for (size_t at = stream.find(std::string("\0\0\0\1\x09\xF0", 6)); at != std::string::npos;
       at = stream.find(std::string("\0\0\0\1\x09\xF0", 6), at + 1)) {
    ++n;
  }
  return n;
}

// Frames through Encoder and the writer into a file, decoded by ffprobe.
TEST(EncoderStream, DecodesAsHighProfileWithDelimitersAndKeyFramesOnRequest) {
  test::TempFile file(".h264");
  int fd = open(file.path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  int saved = out;
  out = fd;
  constexpr int kFrames = 30, kRequestAfter = 12;
  {
    auto enc = Encoder::make(320, 240, 30, x264::makeSession);
    ASSERT_NE(enc, nullptr);
    for (int i = 0; i < kFrames; ++i) {
      if (i == kRequestAfter) enc->forceKey = true;
      enc->encode(frame(320, 240, i), {i, 30, 1, 0});
      // One picture at a time, so none is dropped for want of room.
      for (int t = 0; t < 5000 && delimiters(test::readFile(file.path)) <= i; ++t) std::this_thread::sleep_for(1ms);
    }
  }
  out = saved;
  close(fd);

  std::string stream = test::readFile(file.path);
  auto scan = test::scanAnnexB(stream);
  EXPECT_TRUE(scan.onlyFourByteStartCodes);
  ASSERT_FALSE(scan.types.empty());
  // Every access unit opens with 00 00 00 01 09 F0; an IDR follows SPS and PPS.
  int units = 0;
  std::vector<int> idrUnits;
  for (size_t i = 0; i < scan.types.size(); ++i) {
    if (scan.types[i] == 9) {
      ++units;
      EXPECT_EQ(uint8_t(stream[scan.offsets[i] + 5]), 0xF0);
    }
    if (i == 0) {
      EXPECT_EQ(scan.types[i], 9);
    }
    if (scan.types[i] == 5 && scan.types[i - 1] != 5) {
      idrUnits.push_back(units - 1);
      ASSERT_GE(i, 3u);
      EXPECT_EQ(scan.types[i - 1], 8);
      EXPECT_EQ(scan.types[i - 2], 7);
      EXPECT_EQ(scan.types[i - 3], 9);
    }
  }
  EXPECT_EQ(units, kFrames);
  EXPECT_EQ(idrUnits, (std::vector<int>{0, kRequestAfter}));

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

}  // namespace
