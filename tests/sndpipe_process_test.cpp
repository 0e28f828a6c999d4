// sndpipe as a process on the scripted capture service: every way it ends,
// with its exact status lines.

#include <gtest/gtest.h>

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
  options.steps = {{[](const test::Run&) { return true; }, "anything at all\nk\n"},
                   test::closeWhen([](const test::Run& r) { return test::adtsFrames(r.out).value_or(0) >= 40; })};
  auto r = sndpipe("tone", options);
  EXPECT_EQ(r.err, "ok 聲音開始\n");
  EXPECT_EQ(r.status, 0);
  // One second of sound, less what the encoder still holds: whole frames only.
  auto frames = test::adtsFrames(r.out);
  ASSERT_TRUE(frames);
  EXPECT_GE(*frames, 40u);
}

TEST(SndpipeProcess, InputClosedAtOnceEndsWithZero) {
  test::RunOptions options;
  options.steps = {test::closeWhen([](const test::Run&) { return true; })};
  auto r = sndpipe("tone", options);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.err.empty() || r.err == "ok 聲音開始\n") << r.err;
}

}  // namespace
