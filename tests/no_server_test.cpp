// The real tools where no display or sound server can be reached.

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support.h"

using namespace sp;

namespace {

// The real scrnpipe picks the desktop portal on a Wayland desktop; these
// tests are about X11 wherever they run.
[[maybe_unused]] const bool kX11 = setenv("SCRNPIPE_CAPTURE", "x11", 1) == 0;

TEST(NoServer, TheContentRequestFailsWithItsLine) {
  struct Case {
    const char* tool;
    std::string env, err;
    int status;
  } cases[] = {
      {SCRNPIPE, "DISPLAY=:9999", "err cannot reach an X server (DISPLAY=:9999)\n", 4},
      {SNDPIPE, "PULSE_SERVER=unix:/nonexistent/native",
       "err 開始抓聲音失敗 cannot reach the sound server: Connection refused\n", 2},
  };
  for (const auto& c : cases) {
    test::RunOptions options;
    options.env = {c.env};
    auto r = test::run({c.tool}, options);  // standard input stays open: it must end by itself
    EXPECT_EQ(r.err, c.err) << c.tool;
    EXPECT_EQ(r.status, c.status) << c.tool;
  }
}

}  // namespace
