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

// A tone of `hz` played into the server's default output (or `sink`) until
// destroyed, in small blocks: the null output renders in blocks of its
// player's latency.
std::unique_ptr<test::Background> tone(const test::SoundServer& server, int hz, const std::string& sink = "") {
  std::vector<std::string> argv{"ffmpeg", "-v", "quiet", "-nostdin", "-re", "-f", "lavfi", "-i",
                                "sine=frequency=" + std::to_string(hz) + ":sample_rate=48000", "-ac", "2",
                                "-buffer_duration", "20", "-f", "pulse"};
  if (!sink.empty()) argv.insert(argv.end(), {"-device", sink});
  argv.push_back("default");
  auto player = std::make_unique<test::Background>(argv, server.envs());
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

// Where each whole ADTS frame of `stream` ends.
std::vector<size_t> frameEnds(const std::string& stream) {
  std::vector<size_t> ends;
  size_t at = 0;
  while (at + 7 <= stream.size()) {
    const auto* h = reinterpret_cast<const uint8_t*>(stream.data() + at);
    const size_t length = size_t(h[3] & 3) << 11 | size_t(h[4]) << 3 | size_t(h[5]) >> 5;
    if (length < 7 || at + length > stream.size()) break;
    ends.push_back(at += length);
  }
  return ends;
}

// What is recorded is what the default output plays: when another output
// becomes the default while the tool runs, its sound is what comes next.
TEST(PulseE2e, TheRecordingFollowsTheDefaultOutputWhenItChanges) {
  test::SoundServer server;
  std::string vars;
  for (const auto& e : server.envs()) vars += e + " ";
  test::shell(vars + "pactl load-module module-null-sink sink_name=other rate=48000 >/dev/null");
  // A tone on the other output alone (the server moves players along with
  // the default, so the default one stays silent).
  auto player = tone(server, 1000, "other");
  size_t changedAt = 0;  // frames out when the default changed
  test::RunOptions options;
  options.steps = {{test::when("100 ADTS frames, then the default output changed",
                               [&](const test::Run& r) {
                                 changedAt = frameEnds(r.out).size();
                                 if (changedAt < 100) return false;
                                 test::shell(vars + "pactl set-default-sink other");
                                 return true;
                               })},
                   test::closeWhen(test::when("150 ADTS frames after the change", [&](const test::Run& r) {
                     return frameEnds(r.out).size() >= changedAt + 150;
                   }))};
  auto r = sndpipe(server, options);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<size_t> ends = frameEnds(r.out);
  ASSERT_GE(ends.size(), changedAt + 150);
  auto pcm = [&](size_t from, size_t to) {  // frames [from, to) decoded
    test::TempFile file(".aac");
    test::writeFile(file.path, r.out.substr(from ? ends[from - 1] : 0, ends[to - 1] - (from ? ends[from - 1] : 0)));
    return test::shell("ffmpeg -v error -i '" + file.path + "' -ac 1 -f s16le -");
  };
  auto peak = [](const std::string& s16le) {
    int most = 0;
    for (size_t i = 0; i + 1 < s16le.size(); i += 2) {
      most = std::max(most, std::abs(int(int16_t(uint16_t(uint8_t(s16le[i])) | uint16_t(uint8_t(s16le[i + 1])) << 8))));
    }
    return most;
  };
  EXPECT_LT(peak(pcm(0, changedAt)), 100) << "sound from the silent output before the change";
  // From a second (47 frames) after the change on, whatever the move took.
  const std::string after = pcm(changedAt + 47, ends.size());
  EXPECT_GT(peak(after), 1000) << "silence after the default output changed";
  EXPECT_NEAR(test::dominantFrequency(after), 1000.0, 15.0) << "after the default output changed";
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
