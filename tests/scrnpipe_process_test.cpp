// scrnpipe as a process on the scripted capture service: every way it ends,
// with its exact status lines.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support.h"

using namespace sp;
using namespace std::chrono_literals;

namespace {

test::Run scrnpipe(const std::string& scenario, std::vector<std::string> args, test::RunOptions options = {}) {
  args.insert(args.begin(), SCRNPIPE_SCRIPTED);
  options.env.push_back("SCRNPIPE_SCENARIO=" + scenario);
  return test::run(args, options);
}

// Standard input stays open: each of these ends by itself.
TEST(ScrnpipeProcess, EndsByItselfWithItsStatusAndExactLines) {
  std::string stops;
  for (int i = 0; i < 21; ++i) stops += "size 160 90 320 180\nwarn stopped boom\n";
  struct Case {
    const char* scenario;
    std::vector<std::string> args;
    std::string err;
    int status;
  } cases[] = {
      {"content-error", {}, "err no permission\n", 4},
      {"no-display", {}, "err 找不到螢幕\n", 3},
      {"display", {"60", "1920", "4712"}, "err 找不到視窗 4712\n", 3},
      {"display", {"60", "1920", "0"}, "err 找不到視窗 0\n", 3},
      {"encoder-refused", {}, "size 160 90 320 180\nerr 建不了編碼器\n", 2},
      // Settings that leave no picture (a side below 2 pixels) say which,
      // with no size line; the display is 160x90 points at 2 pixels a
      // point, the window 4711 120x80 at 1.
      {"display", {"60", "-100"}, "err maxW -100 leaves no picture (2 pixels wide and high at least)\n", 2},
      {"display", {"60", "0"}, "err maxW 0 leaves no picture (2 pixels wide and high at least)\n", 2},
      {"display", {"60", "1"}, "err maxW 1 leaves no picture (2 pixels wide and high at least)\n", 2},
      {"display", {"60", "3"}, "err maxW 3 leaves no picture (2 pixels wide and high at least)\n", 2},
      {"display", {"60", "3", "x", "100"}, "err maxW 3 leaves no picture (2 pixels wide and high at least)\n", 2},
      {"display", {"60", "1920", "4711", "79"}, "err cropTop 79 leaves no picture of a window 80 points high\n", 2},
      {"display", {"60", "1920", "4711", "80"}, "err cropTop 80 leaves no picture of a window 80 points high\n", 2},
      {"display", {"60", "1920", "4711", "9223372036854775807"},
       "err cropTop 9223372036854775807 leaves no picture of a window 80 points high\n", 2},
      {"output-refused", {}, "size 160 90 320 180\nerr output refused\n", 4},
      {"start-refused", {}, "size 160 90 320 180\nerr start refused\n", 4},
      {"window-gone", {"60", "1920", "4711"}, "size 120 80 120 80\nwarn stopped window closed\nerr 找不到視窗 4711\n", 3},
      {"stops", {}, stops + "err 重抓太多次\n", 5},
  };
  for (const auto& c : cases) {
    auto r = scrnpipe(c.scenario, c.args);
    std::string what = std::string(c.scenario) + " " + testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << what;
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_TRUE(r.out.empty()) << what;
  }
}

// These run until standard input closes, at the moment a step says.
TEST(ScrnpipeProcess, EndsWithZeroWhenStandardInputCloses) {
  struct Case {
    const char* what;
    const char* scenario;
    std::vector<test::Step> steps;
    std::string err;
    int units;  // access units on standard output; -1: any number
    std::optional<std::vector<int>> idr;  // which of them hold an IDR picture
  } cases[] = {
      {"at once", "display", {test::closeWhen(test::kAtOnce)}, "", -1, std::nullopt},
      {"after ten units", "slow", {test::closeWhen(test::unitsAtLeast(10))}, "size 160 90 320 180\n", -1,
       std::vector<int>{0}},
      {"an empty stop description keeps its blank", "empty-stop",
       {test::closeWhen(test::errHas("size", 2))}, "size 160 90 320 180\nwarn stopped \nsize 160 90 320 180\n", -1, std::nullopt},
      {"a k and the end before the restart has a new encoder", "stop-then-wait",
       {{test::errHas("warn stopped boom"), "k\n", true}}, "size 160 90 320 180\nwarn stopped boom\n", -1, std::nullopt},
  };
  for (const auto& c : cases) {
    test::RunOptions options;
    options.steps = c.steps;
    auto r = scrnpipe(c.scenario, {"30"}, options);
    EXPECT_EQ(r.status, 0) << c.what;
    if (c.err.empty()) {
      EXPECT_TRUE(r.err.empty() || r.err == "size 160 90 320 180\n") << c.what << ": " << r.err;
    } else {
      EXPECT_EQ(r.err, c.err) << c.what;
    }
    auto units = test::accessUnits(r.out);
    if (c.units >= 0) {
      EXPECT_EQ(units.count, c.units) << c.what;
    }
    if (c.idr) {
      EXPECT_TRUE(units.framed) << c.what << ": " << units.problem;
      EXPECT_EQ(units.idr, *c.idr) << c.what;
    }
  }
}

// A negative crop cuts nothing from the window; the smallest width limit
// that leaves a picture is taken.
TEST(ScrnpipeProcess, SettingsAtTheEdgeOfSenseStillCapture) {
  struct Case {
    std::vector<std::string> args;
    std::string size;
  } cases[] = {
      {{"30", "1920", "4711", "-50"}, "size 120 80 120 80"},
      {{"30", "1920", "4711", "-9223372036854775808"}, "size 120 80 120 80"},
      {{"30", "4"}, "size 160 90 4 2"},
      {{"30", "1920", "4711", "78"}, "size 120 2 120 2"},
  };
  for (const auto& c : cases) {
    test::RunOptions options;
    options.steps = {test::closeWhen(test::unitsAtLeast(2))};
    auto r = scrnpipe("display", c.args, options);
    EXPECT_EQ(r.err, c.size + "\n") << testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 0) << testing::PrintToString(c.args);
  }
}

// Unattended, as the manual shows it: the caller's own input closed at
// once, the tool's held open by another (here a FIFO that the test holds,
// and through which it asks for a key frame). The tool runs on until
// SIGTERM, which leaves whole units in its file.
TEST(ScrnpipeProcess, RunsUnattendedWithItsInputHeldOpenElsewhere) {
  test::TempFile file(".h264");
  const std::string fifo = file.path + ".ctl";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int held = open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // a writer that never blocks
  ASSERT_GE(held, 0);
  auto inFile = [&](const char* what, int (*count)(const std::string&), int n) {
    return test::when(std::to_string(n) + " " + what + " in the tool's file",
                      [&file, count, n](const test::Run&) { return count(test::readFile(file.path)) >= n; });
  };
  auto units = [](const std::string& s) { return test::accessUnits(s).count; };
  auto idrs = [](const std::string& s) { return int(test::accessUnits(s).idr.size()); };
  test::RunOptions options;
  options.env = {"SCRNPIPE_SCENARIO=slow"};
  options.timeout = 20s;
  options.steps = {test::closeWhen(test::kAtOnce),
                   {inFile("access units", units, 5)},
                   {test::when("a k through the FIFO",
                               [&](const test::Run&) { return write(held, "k\n", 2) == 2; })},
                   {inFile("IDR pictures", idrs, 2), "", false, false, std::nullopt, SIGTERM}};
  const test::Run r = test::run({"sh", "-c", "exec \"$0\" 30 < \"$2\" > \"$1\"", SCRNPIPE_SCRIPTED, file.path, fifo},
                                options);
  close(held);
  unlink(fifo.c_str());
  EXPECT_EQ(r.signal, SIGTERM) << "status " << r.status << ", " << r.err;
  const auto written = test::accessUnits(test::readFile(file.path));
  EXPECT_TRUE(written.framed) << written.problem;
  EXPECT_GE(written.count, 5);
  EXPECT_EQ(written.idr.size(), 2u);
}

TEST(ScrnpipeProcess, TenFramesDecodeAtTheAnnouncedSize) {
  test::RunOptions options;
  options.steps = {test::closeWhen(test::unitsAtLeast(10))};
  auto r = scrnpipe("slow", {"30"}, options);
  EXPECT_EQ(r.status, 0);
  test::TempFile file(".h264");
  test::writeFile(file.path, r.out);
  std::string probe = test::shell("ffprobe -v error -count_frames -show_entries stream=width,height,nb_read_frames "
                                  "-of default=nw=1 '" + file.path + "'");
  EXPECT_EQ(probe.substr(0, 24), "width=320\nheight=180\nnb_");
  int frames = 0;
  std::sscanf(probe.c_str(), "width=320\nheight=180\nnb_read_frames=%d", &frames);
  EXPECT_GE(frames, 10);
  test::expectEveryDecoderShowsEveryPicture(r.out, "the slow source");
}

// One picture, then nothing: the host still gets a complete last unit (a
// refinement closes it), and each "k" gets an IDR picture of the still screen.
TEST(ScrnpipeProcess, AStillScreenCompletesItsLastUnitAndAnswersKeyRequests) {
  auto idrs = test::idrsAtLeast;
  test::RunOptions options;
  options.steps = {{test::unitsAtLeast(2), "k\n"}, {idrs(2), "k\n"}, {idrs(3), "k\n"}, test::closeWhen(idrs(4))};
  auto r = scrnpipe("still", {"30"}, options);
  EXPECT_EQ(r.status, 0);
  auto units = test::accessUnits(r.out);
  EXPECT_TRUE(units.framed) << units.problem;
  ASSERT_EQ(units.idr.size(), 4u);
  EXPECT_EQ(units.idr[0], 0);
  EXPECT_GE(units.idr[1], 2) << "no unit after the first before the request";
  test::expectEveryDecoderShowsEveryPicture(r.out, "a still screen and its key frames");
}

// A stream needs a pipe or a file: a closed standard output or a terminal
// ends the tool before it looks for anything to capture.
TEST(StandardStreams, ClosedOrTerminalOutputEndsWithStatusOne) {
  struct Case {
    const char* what;
    const char* tool;
    test::RunOptions::Output output;
    std::string errStart;
  } cases[] = {
      {"scrnpipe, closed", SCRNPIPE_SCRIPTED, test::RunOptions::Output::closed,
       "err standard output is closed: there is nowhere to write the stream\n"},
      {"scrnpipe, a terminal", SCRNPIPE_SCRIPTED, test::RunOptions::Output::terminal, "usage: scrnpipe "},
      {"sndpipe, closed", SNDPIPE_SCRIPTED, test::RunOptions::Output::closed,
       "err standard output is closed: there is nowhere to write the stream\n"},
      {"sndpipe, a terminal", SNDPIPE_SCRIPTED, test::RunOptions::Output::terminal, "usage: sndpipe "},
  };
  for (const auto& c : cases) {
    test::RunOptions options;
    options.output = c.output;
    options.env = {"SCRNPIPE_SCENARIO=display", "SNDPIPE_SCENARIO=tone"};
    auto r = test::run({c.tool}, options);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err.rfind(c.errStart, 0), 0u) << c.what << ": " << r.err;
    for (const auto& line : test::lines(r.err)) {
      EXPECT_NE(line.rfind("size ", 0), 0u) << c.what;  // capture never began
      EXPECT_NE(line.rfind("ok ", 0), 0u) << c.what;
    }
    EXPECT_TRUE(r.out.empty()) << c.what;
  }
}

// A stream that cannot be written (a full disk) ends the tool with a line
// that says so, rather than running on with units lost.
TEST(StandardStreams, AWriteThatFailsEndsWithStatusOne) {
  struct Case {
    const char* tool;
    const char* env;
  } cases[] = {{SCRNPIPE_SCRIPTED, "SCRNPIPE_SCENARIO=slow"}, {SNDPIPE_SCRIPTED, "SNDPIPE_SCENARIO=tone"}};
  for (const auto& c : cases) {
    test::RunOptions options;
    options.env = {c.env};
    options.output = test::RunOptions::Output::file;
    options.outputFile = "/dev/full";
    auto r = test::run({c.tool}, options);  // standard input stays open: it must end by itself
    EXPECT_EQ(r.status, 1) << c.tool;
    auto lines = test::lines(r.err);
    ASSERT_FALSE(lines.empty()) << c.tool;
    EXPECT_EQ(lines.back(), "err cannot write the stream to standard output: No space left on device") << c.tool;
  }
}

// Standard input stays open and nothing more is written: the tools notice
// that the reader of their output has gone all the same, and end with 0.
TEST(StandardStreams, AReaderThatGoesAwayEndsTheToolQuietly) {
  struct Case {
    const char* tool;
    const char* env;
  } cases[] = {{SCRNPIPE_SCRIPTED, "SCRNPIPE_SCENARIO=still"}, {SNDPIPE_SCRIPTED, "SNDPIPE_SCENARIO=tone"}};
  for (const auto& c : cases) {
    test::RunOptions options;
    options.env = {c.env};
    test::Step away{test::outAtLeast(1)};
    away.stopReading = true;
    options.steps = {away};
    auto r = test::run({c.tool}, options);
    EXPECT_EQ(r.status, 0) << c.tool;
    for (const auto& line : test::lines(r.err)) EXPECT_NE(line.rfind("err", 0), 0u) << c.tool << ": " << line;
  }
}

TEST(ScrnpipeProcess, KeyLinesAndOtherInputKeepItRunning) {
  // Anything on standard input, "k" lines included, ends nothing by itself.
  test::RunOptions options;
  options.input = std::string("k\nK\nhello\n") + std::string(1 << 20, 'x') + "\nk";
  auto r = scrnpipe("slow", {}, options);
  EXPECT_EQ(r.status, 0);
}

}  // namespace
