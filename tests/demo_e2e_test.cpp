// The demo's host of both tools, on a private X server and sound server.

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "tests/support.h"

using namespace sp;
using namespace std::chrono_literals;

namespace {

// Both streams of the demo's file begin together: the host times each unit
// and frame at its arrival less each tool's own latency, so that a tool
// that starts later does not shift its stream in the file.
TEST(Demo, BothStreamsStartTogetherInTheFile) {
  test::XServer x("640x480x24");
  test::SoundServer sound;
  std::vector<std::string> env = sound.envs();
  env.push_back(x.env());
  env.push_back("SCRNPIPE_CAPTURE=x11");
  test::Background pic({TESTPIC, "full", "30"}, env);
  pic.readLine();
  test::Background tone({"ffmpeg", "-v", "quiet", "-nostdin", "-re", "-f", "lavfi", "-i",
                         "sine=frequency=440:sample_rate=48000", "-ac", "2", "-buffer_duration", "20", "-f", "pulse",
                         "default"},
                        env);
  // A fresh null output's monitor takes a second or so before it delivers
  // (as a real output's does not): the host runs once it does.
  test::RunOptions settle;
  settle.env = env;
  settle.steps = {test::closeWhen(test::adtsAtLeast(5))};
  ASSERT_EQ(test::run({SNDPIPE}, settle).status, 0);
  test::TempFile flv(".flv"), mp4(".mp4"), h264(".h264"), aac(".aac");
  std::string vars;
  for (const auto& e : env) vars += e + " ";
  // Until 45 pictures and 70 frames of sound (about 1.5 s) have come.
  test::shell(vars + "python3 " SOURCE_DIR "/scripts/demo_host.py 45:70 '" + flv.path + "' '" + h264.path + "' '" +
              aac.path + "' -- " SCRNPIPE " 30 -- " SNDPIPE " 2>/dev/null");
  test::shell("ffmpeg -v error -y -i '" + flv.path + "' -c copy '" + mp4.path + "'");
  std::string starts = test::shell("ffprobe -v error -show_entries stream=codec_type,start_time -of csv=p=0 '" +
                                   mp4.path + "'");
  double video = NAN, audio = NAN;
  for (const auto& line : test::lines(starts)) {
    if (line.rfind("video,", 0) == 0) video = std::stod(line.substr(6));
    if (line.rfind("audio,", 0) == 0) audio = std::stod(line.substr(6));
  }
  ASSERT_FALSE(std::isnan(video) || std::isnan(audio)) << starts;
  EXPECT_LE(std::abs(video - audio), 0.1) << starts;
}

}  // namespace
