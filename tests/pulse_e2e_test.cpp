// sndpipe on a private PulseAudio server that plays a tone.

#include <gtest/gtest.h>

#include <algorithm>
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

// Walks the ADTS frames of `stream`; false at a bad header or a frame that
// runs past the end.
bool framesChain(const std::string& stream, size_t& frames) {
  size_t at = 0;
  frames = 0;
  while (at < stream.size()) {
    if (at + 7 > stream.size()) return false;
    const auto* h = reinterpret_cast<const uint8_t*>(stream.data() + at);
    if (h[0] != 0xFF || h[1] != 0xF1 || h[2] != 0x4C || (h[3] & 0xFC) != 0x80 || (h[5] & 0x1F) != 0x1F ||
        h[6] != 0xFC) {
      return false;
    }
    size_t length = size_t(h[3] & 3) << 11 | size_t(h[4]) << 3 | size_t(h[5]) >> 5;
    if (length < 7 || at + length > stream.size()) return false;
    at += length;
    ++frames;
  }
  return true;
}

TEST(PulseE2e, RecordsTheToneAsAacLc) {
  test::SoundServer server;
  auto player = tone(server, 440);
  test::RunOptions options;
  options.holdInput = 4000ms;
  auto r = sndpipe(server, options);
  EXPECT_EQ(r.err, "ok 聲音開始\n");
  EXPECT_EQ(r.status, 0);
  size_t frames;
  EXPECT_TRUE(framesChain(r.out, frames));
  EXPECT_GE(frames, 80u);  // 2.5 s is about 117 frames of 1024 samples

  test::TempFile file(".aac");
  test::writeFile(file.path, r.out);
  std::string probe = test::shell("ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,channels "
                                  "-of default=nw=1 '" + file.path + "'");
  EXPECT_EQ(probe, "codec_name=aac\nprofile=LC\nsample_rate=48000\nchannels=2\n");
  std::string pcm = test::shell("ffmpeg -v error -i '" + file.path + "' -ac 1 -f s16le -");
  const auto* s = reinterpret_cast<const int16_t*>(pcm.data());
  size_t n = pcm.size() / 2;
  ASSERT_GT(n, 48000u);
  // The median period between rising crossings (with hysteresis, so that
  // the quiet start of a recording adds none) gives the dominant frequency.
  std::vector<size_t> rises;
  bool low = false;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < -1000) low = true;
    if (low && s[i] > 1000) {
      rises.push_back(i);
      low = false;
    }
  }
  ASSERT_GT(rises.size(), 100u);
  std::vector<size_t> periods;
  for (size_t i = 1; i < rises.size(); ++i) periods.push_back(rises[i] - rises[i - 1]);
  std::nth_element(periods.begin(), periods.begin() + std::ptrdiff_t(periods.size() / 2), periods.end());
  EXPECT_NEAR(48000.0 / double(periods[periods.size() / 2]), 440.0, 15.0);
}

TEST(PulseE2e, TheServerGoingAwayEndsWithStatusThree) {
  test::SoundServer server;
  std::thread killer([&] {
    std::this_thread::sleep_for(800ms);
    server.kill();
  });
  test::RunOptions options;
  options.holdInput = 20s;
  auto r = sndpipe(server, options);
  killer.join();
  EXPECT_EQ(r.status, 3);
  auto lines = test::lines(r.err);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_EQ(lines[0], "ok 聲音開始");
  EXPECT_EQ(lines[1].rfind("err 聲音中斷 the sound server went away: ", 0), 0u) << lines[1];
}

TEST(PulseE2e, NoServerEndsWithStatusTwo) {
  test::RunOptions options;
  options.env = {"PULSE_SERVER=unix:/nonexistent/native"};
  options.holdInput = 20s;
  auto r = test::run({SNDPIPE}, options);
  EXPECT_EQ(r.err, "err 拿不到螢幕（沒有螢幕錄製權限？）cannot reach the sound server: Connection refused\n");
  EXPECT_EQ(r.status, 2);
}

}  // namespace
