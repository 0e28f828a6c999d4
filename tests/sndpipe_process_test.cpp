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
  };
  for (const auto& c : cases) {
    test::RunOptions options;
    options.holdInput = 20s;  // the tool must end by itself
    auto r = sndpipe(c.scenario, options);
    EXPECT_EQ(r.err, c.err) << c.scenario;
    EXPECT_EQ(r.status, c.status) << c.scenario;
  }
}

TEST(SndpipeProcess, StreamsUntilStandardInputEnds) {
  test::RunOptions options;
  options.holdInput = 1500ms;
  options.timedInput = {{100ms, "anything at all\nk\n"}};  // read and thrown away
  auto r = sndpipe("tone", options);
  EXPECT_EQ(r.err, "ok 聲音開始\n");
  EXPECT_EQ(r.status, 0);
  // One second of sound, less what the encoder still holds: whole frames only.
  size_t at = 0, frames = 0;
  while (at + 7 <= r.out.size()) {
    const auto* h = reinterpret_cast<const uint8_t*>(r.out.data() + at);
    ASSERT_EQ(h[0], 0xFF);
    ASSERT_EQ(h[1], 0xF1);
    size_t length = size_t(h[3] & 3) << 11 | size_t(h[4]) << 3 | size_t(h[5]) >> 5;
    ASSERT_GE(length, 7u);
    at += length;
    ++frames;
  }
  EXPECT_EQ(at, r.out.size());
  EXPECT_GE(frames, 40u);
}

TEST(SndpipeProcess, InputClosedAtOnceEndsWithZero) {
  auto r = sndpipe("tone", {});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.err.empty() || r.err == "ok 聲音開始\n") << r.err;
}

}  // namespace
