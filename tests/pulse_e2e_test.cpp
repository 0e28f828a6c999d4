// sndpipe on a private PulseAudio server that plays a tone.

#include <gtest/gtest.h>

#include <thread>

#include "tests/support.h"

using namespace sp;
using namespace std::chrono_literals;

namespace {

test::Run sndpipe(const test::SoundServer& server, test::RunOptions options) {
  for (const auto& e : server.envs()) options.env.push_back(e);
  return test::run({SNDPIPE}, options);
}

// A tone of `hz` played into the server's default output until destroyed, in
// small blocks: the null output renders in blocks of its player's latency.
std::unique_ptr<test::Background> tone(const test::SoundServer& server, int hz) {
  auto player = std::make_unique<test::Background>(
      std::vector<std::string>{"ffmpeg", "-v", "quiet", "-nostdin", "-re", "-f", "lavfi", "-i",
                               "sine=frequency=" + std::to_string(hz) + ":sample_rate=48000", "-ac", "2", "-buffer_duration", "20", "-f",
                               "pulse", "default"},
      server.envs());
  std::this_thread::sleep_for(300ms);
  return player;
}

TEST(PulseE2e, RecordsTheToneAsAacLc) {
  test::SoundServer server;
  auto player = tone(server, 440);
  test::RunOptions options;
  // About 4 s: a fresh null output can take a second to deliver steadily.
  options.steps = {test::closeWhen(test::adtsAtLeast(180))};
  auto r = sndpipe(server, options);
  EXPECT_EQ(r.err, "ok 聲音開始\n");
  EXPECT_EQ(r.status, 0);
  auto frames = test::adtsFrames(r.out);
  ASSERT_TRUE(frames);
  EXPECT_GE(*frames, 180u);

  test::TempFile file(".aac");
  test::writeFile(file.path, r.out);
  std::string probe = test::shell("ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,channels "
                                  "-of default=nw=1 '" + file.path + "'");
  EXPECT_EQ(probe, "codec_name=aac\nprofile=LC\nsample_rate=48000\nchannels=2\n");
  std::string pcm = test::shell("ffmpeg -v error -i '" + file.path + "' -ac 1 -f s16le -");
  ASSERT_GT(pcm.size(), 96000u);
  EXPECT_NEAR(test::dominantFrequency(pcm), 440.0, 15.0);
}

TEST(PulseE2e, TheServerGoingAwayEndsWithStatusThree) {
  test::SoundServer server;
  test::RunOptions options;
  options.steps = {{[&](const test::Run& r) {
    if (r.err.find("ok") == std::string::npos) return false;
    server.kill();
    return true;
  }}};
  auto r = sndpipe(server, options);
  EXPECT_EQ(r.status, 3);
  auto lines = test::lines(r.err);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_EQ(lines[0], "ok 聲音開始");
  EXPECT_EQ(lines[1].rfind("err 聲音中斷 the sound server went away: ", 0), 0u) << lines[1];
}

}  // namespace
