// The real tools where no display or sound server can be reached, or one
// takes the connection and never answers.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support.h"

using namespace sp;
using namespace std::chrono_literals;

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

// Standard input that has ended when the tool starts ends it with 0, though
// the set-up fails at the same moment: on a starved processor the failure
// was often the quicker to end the process.
TEST(NoServer, InputEndedAtOnceEndsWithZeroWhateverTheSetUpDoes) {
  struct Case {
    const char* tool;
    std::string env;
  } cases[] = {
      {SCRNPIPE, "DISPLAY="},
      {SCRNPIPE, "DISPLAY=:9999"},
      {SNDPIPE, "PULSE_SERVER=unix:/nonexistent/native"},
  };
  test::BusyCore busy;
  for (const auto& c : cases) {
    for (int run = 1; run <= 20; ++run) {
      test::RunOptions options;
      options.env = {c.env};
      options.input = "";
      auto r = test::run(busy.pinned({c.tool}), options);
      EXPECT_EQ(r.status, 0) << c.tool << " " << c.env << ", run " << run << ": " << r.err;
      if (r.status != 0) break;
    }
  }
}

// --help and --version answer on standard output, into a pipe or on a
// terminal, and end the tool with 0 before it looks for anything to
// capture (no line, though no server could be reached).
TEST(NoServer, HelpAndVersionAnswerWithoutCapturing) {
  struct Case {
    const char* tool;
    const char* arg;
    test::RunOptions::Output output;
    std::string outStart;
  } cases[] = {
      {SCRNPIPE, "--help", test::RunOptions::Output::pipe, "usage: scrnpipe [fps [maxW [winID [cropTop]]]]"},
      {SCRNPIPE, "--help", test::RunOptions::Output::terminal, "usage: scrnpipe [fps [maxW [winID [cropTop]]]]"},
      {SCRNPIPE, "--version", test::RunOptions::Output::pipe, std::string("scrnpipe ") + SP_VERSION + "\n"},
      {SNDPIPE, "--help", test::RunOptions::Output::pipe, "usage: sndpipe | player"},
      {SNDPIPE, "--help", test::RunOptions::Output::terminal, "usage: sndpipe | player"},
      {SNDPIPE, "--version", test::RunOptions::Output::pipe, std::string("sndpipe ") + SP_VERSION + "\n"},
  };
  for (const auto& c : cases) {
    test::RunOptions options;  // standard input stays open: the answer ends the tool
    options.env = {"DISPLAY=:9999", "PULSE_SERVER=unix:/nonexistent/native"};
    options.output = c.output;
    options.timeout = 10s;
    auto r = test::run({c.tool, c.arg}, options);
    const std::string what = std::string(c.tool) + " " + c.arg;
    EXPECT_EQ(r.status, 0) << what;
    EXPECT_EQ(r.err, "") << what;
    EXPECT_EQ(r.out.rfind(c.outStart, 0), 0u) << what << ": " << r.out;
    if (std::string(c.arg) == "--version") {
      EXPECT_EQ(r.out, c.outStart) << what;
    }
  }
}

// A display number whose socket nobody uses.
int freeDisplay() {
  mkdir("/tmp/.X11-unix", 01777);
  for (int n = 600 + getpid() % 300;; ++n) {
    if (access(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), F_OK) != 0) return n;
  }
}

// A server that takes the connection and never answers: each tool gives up
// within seconds, with a line that names the server and its set-up status.
TEST(NoServer, AServerThatNeverAnswersIsGivenUpOn) {
  const int display = freeDisplay();
  test::SilentServer x("/tmp/.X11-unix/X" + std::to_string(display));
  test::SilentServer pulse("/tmp/spsilent-pulse-" + std::to_string(getpid()));
  struct Case {
    const char* tool;
    std::string env, err;
    int status;
  } cases[] = {
      {SCRNPIPE, "DISPLAY=:" + std::to_string(display),
       "err cannot reach an X server (DISPLAY=:" + std::to_string(display) + "): it did not answer within 5 s\n", 4},
      {SNDPIPE, "PULSE_SERVER=unix:" + pulse.path,
       "err 開始抓聲音失敗 cannot reach the sound server: it did not answer within 5 s\n", 2},
  };
  for (const auto& c : cases) {
    test::RunOptions options;
    options.env = {c.env};
    options.timeout = 15s;
    auto r = test::run({c.tool}, options);
    EXPECT_EQ(r.err, c.err) << c.tool;
    EXPECT_EQ(r.status, c.status) << c.tool;
  }
}

}  // namespace
