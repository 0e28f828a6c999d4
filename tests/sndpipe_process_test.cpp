// sndpipe as a process on the scripted capture service: every way it ends,
// with its exact status lines.

#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support.h"

using namespace sp;
using namespace std::chrono_literals;

namespace {

test::Run sndpipe(const std::string& scenario, test::RunOptions options) {
  options.env.push_back("SNDPIPE_SCENARIO=" + scenario);
  return test::run({SNDPIPE_SCRIPTED}, options);
}

TEST(SndpipeProcess, EndsWithItsStatusAndExactLines) {
  struct Case {
    const char* scenario;
    std::string err;
    int status;
  } cases[] = {
      {"converter-refused", "err 建不了 AAC 編碼器\n", 2},
      {"no-content", "err 拿不到螢幕（沒有螢幕錄製權限？）not allowed\n", 2},
      {"no-display", "err 拿不到螢幕（沒有螢幕錄製權限？）\n", 2},
      {"output-refused", "err output refused\n", 2},
      {"start-refused", "err 開始抓聲音失敗 start refused\n", 2},
      {"stop", "ok 聲音開始\nerr 聲音中斷 gone\n", 3},
      {"stop-before-start", "err 聲音中斷 gone\n", 3},
  };
  for (const auto& c : cases) {
    auto r = sndpipe(c.scenario, {});  // standard input stays open: it must end by itself
    EXPECT_EQ(r.err, c.err) << c.scenario;
    EXPECT_EQ(r.status, c.status) << c.scenario;
  }
}

TEST(SndpipeProcess, StreamsUntilStandardInputEnds) {
  test::RunOptions options;
  // Read and thrown away; the end comes once a second of sound is out.
  options.steps = {{test::kAtOnce, "anything at all\nk\n"},
                   test::closeWhen(test::adtsAtLeast(40))};
  auto r = sndpipe("tone", options);
  EXPECT_EQ(r.err, "ok 聲音開始\n");
  EXPECT_EQ(r.status, 0);
  // One second of sound, less what the encoder still holds: whole frames only.
  auto frames = test::adtsFrames(r.out);
  ASSERT_TRUE(frames);
  EXPECT_GE(*frames, 40u);
}

// The sound dropped so far, by the "warn dropped N ms" lines.
int droppedMs(const std::string& err) {
  int total = 0;
  for (const auto& line : test::lines(err)) {
    int ms;
    if (std::sscanf(line.c_str(), "warn dropped %d ms of sound", &ms) == 1) total += ms;
  }
  return total;
}

// Half a minute of sound comes at once, faster than any encoder (as when the
// reader of standard output stalls): what waits stays bounded (five
// seconds), the oldest goes, lines say when dropping starts and how much
// went, the stream stays valid, and it ends with the newest sound.
TEST(SndpipeProcess, SoundBeyondTheBacklogLosesTheOldestNotTheStream) {
  test::RunOptions options;
  // The end once what was written and what was dropped make up the half minute,
  // less what the encoder still holds (two frames) and the rounding.
  auto accounted = test::when("written and dropped sound to make up 30 s", [](const test::Run& r) {
    return test::errHas("warn dropped ")(r) &&
           double(test::adtsFrames(r.out).value_or(0)) * 1024 / 48 + droppedMs(r.err) >= 30000 - 100;
  });
  options.steps = {test::closeWhen(accounted)};
  auto r = sndpipe("flood", options);
  EXPECT_EQ(r.status, 0);
  auto lines = test::lines(r.err);
  ASSERT_GE(lines.size(), 3u) << r.err;
  EXPECT_EQ(lines[0], "ok 聲音開始");
  for (size_t i = 1; i < lines.size(); ++i) {
    if (i % 2) {
      EXPECT_EQ(lines[i], "warn dropping sound: the reader of standard output is not keeping up");
    } else {
      EXPECT_EQ(lines[i].rfind("warn dropped ", 0), 0u) << lines[i];
    }
  }
  EXPECT_GT(droppedMs(r.err), 0);
  auto frames = test::adtsFrames(r.out);
  ASSERT_TRUE(frames);
  EXPECT_NEAR(double(*frames) * 1024 / 48 + droppedMs(r.err), 30000, 100) << r.err;

  // The tone rose 300 Hz every 5 s: the sound kept ends with the last.
  test::TempFile file(".aac");
  test::writeFile(file.path, r.out);
  std::string pcm = test::shell("ffmpeg -v error -i '" + file.path + "' -ac 1 -f s16le -");
  const size_t second = 48000 * 2;
  ASSERT_GT(pcm.size(), 3 * second);
  EXPECT_NEAR(test::dominantFrequency(pcm.substr(pcm.size() - second, second / 2)), 1800.0, 30.0)
      << "the newest sound went";
}

TEST(SndpipeProcess, InputClosedAtOnceEndsWithZero) {
  test::RunOptions options;
  options.steps = {test::closeWhen(test::kAtOnce)};
  auto r = sndpipe("tone", options);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.err.empty() || r.err == "ok 聲音開始\n") << r.err;
}

}  // namespace
