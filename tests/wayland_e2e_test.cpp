// scrnpipe on a private headless Wayland session (sway, PipeWire, the
// desktop portal), run as the session's unprivileged user.

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>

#include "bench/quality/barcode.h"
#include "tests/support.h"

using namespace sp;

namespace {

class Wayland : public testing::Test {
 protected:
  // Settings of the session (NAME=value), for a fixture that needs others.
  virtual std::string sessionSettings() const { return ""; }
  // Files the session needs beside the tools and the client.
  virtual std::string sessionFiles() const { return ""; }

  void SetUp() override {
    char name[] = "/tmp/scrnpipe-wayland-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    // Held for the life of this process: once it is let go, however this
    // process ends, the session's reaper ends the session.
    lock_ = open((dir_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(flock(lock_, LOCK_EX), 0);
    std::string start = sessionSettings() + " SESSION_OWNER_LOCK=" + dir_ + ".lock " + SESSION + " start " + dir_ + " " +
                        WLCLIENT + " " + SHIM + " " + SCRNPIPE + " " + FAKE_PORTAL + " " + sessionFiles();
    ASSERT_EQ(std::system(start.c_str()), 0) << "the Wayland session did not start";
  }
  void TearDown() override {
    if (!dir_.empty()) (void)!std::system((std::string(SESSION) + " end " + dir_).c_str());
    if (lock_ >= 0) {
      unlink((dir_ + ".lock").c_str());
      close(lock_);
    }
  }

  // Runs scrnpipe with `args` in the session; `env` are NAME=value settings.
  // A portal slow to answer (its backend starting on a busy machine) is
  // told with a warn line, which the portal tests check; here it is left
  // out of standard error, so that these tests see the lines that follow.
  test::Run scrnpipe(std::vector<std::string> args, test::RunOptions options = {},
                     std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {SESSION, "run", dir_, "env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(dir_ + "/bin/scrnpipe");
    argv.insert(argv.end(), args.begin(), args.end());
    test::Run r = test::run(argv, options);
    std::string err;
    for (size_t at = 0; at < r.err.size();) {
      size_t end = r.err.find('\n', at);
      end = end == std::string::npos ? r.err.size() : end + 1;
      if (r.err.compare(at, 42, "warn the desktop portal is slow to answer ") != 0) err += r.err.substr(at, end - at);
      at = end;
    }
    r.err = err;
    return r;
  }

  void session(const std::string& command) {
    EXPECT_EQ(std::system((std::string(SESSION) + " " + command + " " + dir_ + " pipewire wireplumber xdpw").c_str()), 0);
  }
  void moving(bool on) { ::kill(std::stoi(test::readFile(dir_ + "/pid.client")), on ? SIGUSR1 : SIGUSR2); }
  int asked() { return int(test::lines(test::readFile(dir_ + "/asked")).size()); }
  void answer(const std::string& text) { test::writeFile(dir_ + "/answer", text); }
  std::string tokenFile() const { return dir_ + "/home/.local/state/scrnpipe/restore-token"; }

  std::string dir_;
  int lock_ = -1;
};

// The line that a cast which brought no picture gives, of a stream in
// PipeWire's `state`: "warn no picture yet from the desktop's screen cast
// (PipeWire node N, STATE) 5 s after it connected".
bool noPictureYet(const std::string& line, const std::string& state) {
  const std::string head = "warn no picture yet from the desktop's screen cast (PipeWire node ";
  const std::string tail = ", " + state + ") 5 s after it connected";
  if (line.rfind(head, 0) != 0 || line.size() <= head.size() + tail.size()) return false;
  if (line.compare(line.size() - tail.size(), tail.size(), tail) != 0) return false;
  const std::string node = line.substr(head.size(), line.size() - head.size() - tail.size());
  return node.find_first_not_of("0123456789") == std::string::npos;
}

// The client's frame numbers in the decoded pictures of a stream of the
// whole 1280x720 screen at any size (none where unreadable).
std::vector<uint32_t> frameNumbers(const std::string& stream) {
  test::TempFile file(".h264");
  test::writeFile(file.path, stream);
  const int w = bed::kBits * bed::kBlock, h = bed::kBlock;
  std::string band = test::shell("ffmpeg -v error -i '" + file.path + "' -vf scale=1280:720,crop=" +
                                 std::to_string(w) + ":" + std::to_string(h) +
                                 ":0:0 -f rawvideo -pix_fmt gray -");
  std::vector<uint32_t> numbers;
  for (size_t at = 0; at + size_t(w * h) <= band.size(); at += size_t(w * h)) {
    if (auto n = bed::read(reinterpret_cast<const uint8_t*>(band.data() + at), w)) numbers.push_back(*n);
  }
  return numbers;
}

TEST_F(Wayland, DisplayStreamDecodesAtTheAnnouncedSize) {
  struct Case {
    std::string maxW, size;
    int width, height;
  } cases[] = {
      {"1280", "size 1280 720 1280 720", 1280, 720},
      {"640", "size 1280 720 640 360", 640, 360},
      {"2560", "size 1280 720 1280 720", 1280, 720},  // never larger than the output's pixels
  };
  moving(true);
  for (const auto& c : cases) {
    test::RunOptions options;
    options.steps = {test::closeWhen(test::unitsAtLeast(11))};
    test::expectDisplayStream(scrnpipe({"30", c.maxW}, options), c.size, c.width, c.height);
  }
}

// Every picture the client draws (15 a second, below the tool's 30) comes
// through: of the frame numbers from the first to the last seen, at least
// 90 % are in the stream.
TEST_F(Wayland, AMovingPictureComesAtTheClientsRate) {
  ASSERT_EQ(std::system((std::string("WLCLIENT_FPS=15 ") + SESSION + " stop " + dir_ + " client && WLCLIENT_FPS=15 " +
                         SESSION + " up " + dir_ + " client")
                            .c_str()),
            0);
  moving(true);
  test::RunOptions options;
  options.steps = {test::closeWhen(test::unitsAtLeast(90))};
  auto r = scrnpipe({"30", "640"}, options);
  EXPECT_EQ(r.status, 0);
  std::vector<uint32_t> numbers = frameNumbers(r.out);
  ASSERT_GE(numbers.size(), 60u);
  std::set<uint32_t> distinct(numbers.begin(), numbers.end());
  uint32_t span = *distinct.rbegin() - *distinct.begin() + 1;
  EXPECT_GE(double(distinct.size()), 0.9 * span) << distinct.size() << " of " << span;
}

// Nothing changes: the first picture, its repeat and a bounded number of
// refinements, all of the same frame; "k" gets an IDR of it.
TEST_F(Wayland, AStillScreenSendsNothingNewAndAnswersAKeyRequest) {
  test::RunOptions options;
  options.steps = {{test::unitsAtLeast(1), "k\n"},
                   test::closeWhen(test::idrsAtLeast(2))};
  auto r = scrnpipe({"10", "1280"}, options);
  EXPECT_EQ(r.status, 0);
  auto units = test::accessUnits(r.out);
  EXPECT_TRUE(units.framed) << units.problem;
  ASSERT_EQ(units.idr.size(), 2u);
  EXPECT_LE(units.count, 2 + 10 / 2 + 1);
  std::vector<uint32_t> numbers = frameNumbers(r.out);
  if (numbers.empty()) {
    // Say whether the stream did not decode or its pictures did not read.
    test::TempFile file(".h264");
    test::writeFile(file.path, r.out);
    ADD_FAILURE() << "no frame number read from " << units.count << " units (" << r.out.size()
                  << " bytes); ffmpeg: "
                  << test::shell("ffmpeg -v error -i '" + file.path + "' -f null - 2>&1; ffmpeg -hide_banner -i '" +
                                 file.path + "' -c copy -bsf:v trace_headers -f null - 2>&1 | grep -E "
                                 "'slice_qp_delta|nal_unit_type' | awk '{print $NF}' | tr '\\n' ' '");
    return;
  }
  EXPECT_EQ(std::set<uint32_t>(numbers.begin(), numbers.end()).size(), 1u);
}

// The tool starved of processor time (it shares one with four busy loops)
// while the client draws ten boxes a picture, sixty a second, each damaged
// alone: once the client is still, the last picture is what it shows.
TEST_F(Wayland, AStarvedToolStillEndsOnTheScreen) {
  ASSERT_EQ(std::system(("WLCLIENT_MODE=boxes WLCLIENT_FPS=60 " + std::string(SESSION) + " stop " + dir_ +
                         " client && WLCLIENT_MODE=boxes WLCLIENT_FPS=60 " + SESSION + " up " + dir_ + " client")
                            .c_str()),
            0);
  const std::string log = dir_ + "/log/client.log";
  // What the client shows once still, in RGB.
  auto canvas = [&] {
    const std::string bgrx = test::readFile(dir_ + "/home/canvas.bgrx");
    std::string rgb(size_t(1280 * 720 * 3), '\0');
    if (bgrx.size() != size_t(1280 * 720 * 4)) return std::string();
    for (size_t i = 0; i < size_t(1280 * 720); ++i) {
      rgb[i * 3] = bgrx[i * 4 + 2];
      rgb[i * 3 + 1] = bgrx[i * 4 + 1];
      rgb[i * 3 + 2] = bgrx[i * 4];
    }
    return rgb;
  };
  test::BusyCore busy;
  int movedAt = -1;
  bool stilled = false;
  test::RunOptions options;
  options.timeout = std::chrono::seconds(90);
  options.steps = {
      {test::when("the first unit", [&](const test::Run& r) {
         if (test::accessUnits(r.out).count < 1) return false;
         moving(true);
         movedAt = test::accessUnits(r.out).count;
         return true;
       })},
      {test::when("60 units of boxes, then the client still", [&](const test::Run& r) {
         if (test::accessUnits(r.out).count < movedAt + 60) return false;
         moving(false);
         return true;
       })},
      {test::when("the client's last picture", [&](const test::Run&) {
         return stilled = test::readFile(log).find("\nstill ") != std::string::npos;
       })},
      // A starved tool (under a sanitizer above all) may be quiet for
      // seconds while it still codes: once quiet, the last picture is
      // looked at, and again after each quiet spell, until it is the
      // client's; a stale one stays stale until the run's deadline.
      test::closeWhen(test::settled(
          options,
          [&](const test::Run& r) { return stilled && test::compareRgb(test::lastPictureRgb(r.out, 1280, 720),
                                                                    canvas(), 1280, 720).staleBlocks == 0; },
          std::chrono::seconds(2))),
  };
  auto r = test::run(busy.pinned({SESSION, "run", dir_, "env", dir_ + "/bin/scrnpipe", "60", "1280"}), options);
  EXPECT_EQ(r.status, 0);
  test::expectSamePicture(test::compareRgb(test::lastPictureRgb(r.out, 1280, 720), canvas(), 1280, 720), "starved");
}

// A still screen may send a cast no picture at all: the portal's wlroots
// backend sends its first cast a picture at once, and a later one nothing
// until the screen changes. Such a cast streams meanwhile and is no dead
// one: after 8 s of nothing the screen moves, and its pictures come in the
// same cast. (A cast that got a picture at once is not the case: it is
// ended, and the next one tried.)
TEST_F(Wayland, AStillScreensFirstPictureMayComeLate) {
  using Clock = std::chrono::steady_clock;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::optional<Clock::time_point> sized;
    bool moved = false;
    test::RunOptions options;
    options.steps = {{test::when("8 s after the size line",
                                 [&](const test::Run& r) {
                                   if (!test::errHas("size")(r)) return false;
                                   if (!sized) sized = Clock::now();
                                   if (Clock::now() - *sized < std::chrono::seconds(8)) return false;
                                   moved = test::accessUnits(r.out).count == 0;
                                   if (moved) moving(true);
                                   return true;
                                 })},
                     test::closeWhen(test::when("5 units after the screen moved", [&](const test::Run& r) {
                       return !moved || test::accessUnits(r.out).count >= 5;
                     }))};
    options.timeout = std::chrono::seconds(40);
    auto r = scrnpipe({"30", "640"}, options);
    EXPECT_EQ(r.status, 0);
    if (!moved) continue;
    // A still screen's late picture is waited for; the host is told that
    // none came yet, once, and the stream goes on.
    auto lines = test::lines(r.err);
    EXPECT_EQ(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines.at(0), "size 1280 720 640 360");
    EXPECT_TRUE(lines.size() > 1 && noPictureYet(lines[1], "streaming")) << r.err;
    auto units = test::accessUnits(r.out);
    EXPECT_TRUE(units.framed) << units.problem;
    EXPECT_GE(units.count, 5);
    return;
  }
  GTEST_SKIP() << "every cast got a picture before the screen changed";
}

// A cast whose stream is never linked (no session manager: WirePlumber
// gone) never streams: a stop, rather than a wait for ever.
TEST_F(Wayland, ACastThatNeverStreamsStops) {
  EXPECT_EQ(std::system((std::string(SESSION) + " stop " + dir_ + " wireplumber").c_str()), 0);
  test::RunOptions options;
  options.steps = {test::closeWhen(test::errHas("warn stopped"))};
  auto r = scrnpipe({"30", "640"}, options);
  EXPECT_EQ(r.status, 0);
  auto lines = test::lines(r.err);
  ASSERT_GE(lines.size(), 3u) << r.err;
  // First the cast that brings nothing is told, in time for a host to act.
  EXPECT_TRUE(noPictureYet(lines[1], "paused")) << lines[1];
  EXPECT_EQ(lines[2], "warn stopped the screen cast's stream did not start streaming within 10 s of connecting");
}

// The monitor changes mode mid-stream (16:9 to 4:3): the stream goes on at
// the size it announced, the new picture fitted inside with black bars.
TEST_F(Wayland, AMonitorThatChangesModeKeepsTheAnnouncedSize) {
  moving(true);
  int unitsAtChange = -1;
  test::RunOptions options;
  options.steps = {{[&](const test::Run& r) {
                      if (test::accessUnits(r.out).count < 5) return false;
                      unitsAtChange = test::accessUnits(r.out).count;
                      test::shell(std::string(SESSION) + " run " + dir_ +
                                  " sh -c 'swaymsg -s $XDG_RUNTIME_DIR/sway-ipc.*.sock output HEADLESS-1 mode 640x480'");
                      return true;
                    }},
                   test::closeWhen([&](const test::Run& r) { return test::accessUnits(r.out).count >= unitsAtChange + 30; })};
  auto r = scrnpipe({"30", "1280"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "size 1280 720 1280 720\n");
  test::Probe p = test::probe(r.out);
  EXPECT_EQ(p.width, 1280);
  EXPECT_EQ(p.height, 720);
  // The last picture in 32x18 grey: 4:3 in 16:9 leaves 4 columns each side.
  test::TempFile file(".h264");
  test::writeFile(file.path, r.out);
  std::string grey = test::shell("ffmpeg -v error -i '" + file.path + "' -vf scale=32:18 -f rawvideo -pix_fmt gray -");
  ASSERT_GE(grey.size(), 576u);
  const uint8_t* last = reinterpret_cast<const uint8_t*>(grey.data() + grey.size() - 576);
  int bars = 0, middle = 0;
  for (int y = 0; y < 18; ++y) {
    for (int x : {0, 1, 2, 29, 30, 31}) bars += last[y * 32 + x];
    for (int x = 8; x < 24; ++x) middle += last[y * 32 + x];
  }
  EXPECT_LT(bars / (18 * 6), 20);
  EXPECT_GT(middle / (18 * 16), 40);
}

TEST_F(Wayland, ADeclinedRequestEndsWithStatus4) {
  answer("refuse");
  auto r = scrnpipe({"30"}, {});
  EXPECT_EQ(r.err, "err the screen cast was declined (the desktop portal answered no to SelectSources)\n");
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(asked(), 1);
  EXPECT_FALSE(std::ifstream(tokenFile()).good());
}

// The first run asks; the grant is kept where only the user can read it,
// and the next run starts without asking. (The picture moves: the portal's
// wlroots backend sends a later cast its first picture at the next change.)
TEST_F(Wayland, AGrantIsKeptAndNotAskedForAgain) {
  moving(true);
  for (int run = 0; run < 2; ++run) {
    test::RunOptions options;
    options.steps = {test::closeWhen(test::unitsAtLeast(2))};
    auto r = scrnpipe({"30", "640"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(asked(), 1) << "run " << run;
    struct stat file {}, folder {};
    ASSERT_EQ(stat(tokenFile().c_str(), &file), 0);
    ASSERT_EQ(stat((dir_ + "/home/.local/state/scrnpipe").c_str(), &folder), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
  }
}

// PipeWire (and the portal's backend with it) goes away mid-capture: a stop,
// restarts that stop again while it is gone, and pictures once it is back,
// without asking the person again.
TEST_F(Wayland, PipeWireGoingAwayStopsTheStreamUntilItIsBack) {
  moving(true);
  int unitsBack = -1;
  test::RunOptions options;
  // On a busy machine the session takes its time to come back, and the
  // tool's restarts meanwhile may find the portal's backend failing to
  // start (it exits while PipeWire is away): they go on until it is back.
  options.timeout = std::chrono::seconds(90);
  options.steps = {{[&](const test::Run& r) {
                      if (test::accessUnits(r.out).count < 5) return false;
                      session("stop");
                      return true;
                    }},
                   {[&](const test::Run& r) {
                      if (!test::errHas("warn stopped", 2)(r)) return false;
                      session("up");
                      unitsBack = test::accessUnits(r.out).count;
                      return true;
                    }},
                   test::closeWhen([&](const test::Run& r) { return test::accessUnits(r.out).count >= unitsBack + 10; })};
  auto r = scrnpipe({"30", "640"}, options);
  EXPECT_EQ(r.status, 0);
  // PipeWire, WirePlumber and the portal's backend go together: the first
  // of them noticed names the stop.
  auto lines = test::lines(r.err);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[1] == "warn stopped the connection to PipeWire was lost" ||
              lines[1] == "warn stopped the screen cast's PipeWire node went away" ||
              lines[1] == "warn stopped the desktop portal went away (org.freedesktop.impl.portal.desktop.wlr left the "
                          "session bus)")
      << lines[1];
  auto units = test::accessUnits(r.out);
  EXPECT_TRUE(units.framed) << units.problem;
  EXPECT_GE(units.count, unitsBack + 10);
  EXPECT_EQ(asked(), 1);
}

TEST_F(Wayland, PipeWireThatStaysAwayEndsWithStatus5) {
  moving(true);  // a still screen's first picture may come late
  test::RunOptions options;
  options.steps = {{test::when("the first unit, then PipeWire stopped", [&](const test::Run& r) {
    if (test::accessUnits(r.out).count < 1) return false;
    session("stop");
    return true;
  })}};
  auto r = scrnpipe({"30", "640"}, options);
  EXPECT_EQ(r.status, 5) << "signal " << r.signal << "; standard error:\n" << r.err;
  auto lines = test::lines(r.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "err 重抓太多次");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("warn stopped", 0) == 0; }),
            21);
}

// The compositor goes (sway killed): the portal's backend goes with it, and
// the cast stops at once with a line that says so, rather than waiting for
// pictures that never come.
TEST_F(Wayland, TheCompositorGoingAwayStopsTheCast) {
  moving(true);
  test::RunOptions options;
  options.steps = {{test::when("5 units, then sway ends",
                               [&](const test::Run& r) {
                                 if (test::accessUnits(r.out).count < 5) return false;
                                 EXPECT_EQ(std::system((std::string(SESSION) + " stop " + dir_ + " sway").c_str()), 0);
                                 return true;
                               })},
                   test::closeWhen(test::errHas("warn stopped"))};
  auto r = scrnpipe({"30", "640"}, options);
  EXPECT_EQ(r.status, 0);
  auto lines = test::lines(r.err);
  ASSERT_GE(lines.size(), 2u);
  const std::string& stop = lines[1];
  EXPECT_TRUE(stop == "warn stopped the desktop portal went away (org.freedesktop.impl.portal.desktop.wlr left the "
                      "session bus)" ||
              stop == "warn stopped the screen cast's PipeWire node went away" ||
              stop == "warn stopped the screen cast's stream was paused: its source went away")
      << stop;
}

// The portal's backend goes (xdg-desktop-portal-wlr killed): a stop that
// names it, and the restart's cast (the bus starts a new backend) brings
// pictures again without asking the person.
TEST_F(Wayland, ThePortalBackendGoingAwayStopsTheCastUntilItIsBack) {
  moving(true);
  int unitsBack = -1;
  test::RunOptions options;
  options.steps = {{test::when("5 units, then the portal's backend ends",
                               [&](const test::Run& r) {
                                 if (test::accessUnits(r.out).count < 5) return false;
                                 EXPECT_EQ(std::system((std::string(SESSION) + " stop " + dir_ + " xdpw").c_str()), 0);
                                 return true;
                               })},
                   {test::when("the restart's size line", [&](const test::Run& r) {
                      if (!test::errHas("size", 2)(r)) return false;
                      unitsBack = test::accessUnits(r.out).count;
                      return true;
                    })},
                   test::closeWhen(test::when("10 units after the restart", [&](const test::Run& r) {
                     return test::accessUnits(r.out).count >= unitsBack + 10;
                   }))};
  auto r = scrnpipe({"30", "640"}, options);
  EXPECT_EQ(r.status, 0);
  auto lines = test::lines(r.err);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(lines[1] == "warn stopped the desktop portal went away (org.freedesktop.impl.portal.desktop.wlr left "
                          "the session bus)" ||
              lines[1] == "warn stopped the screen cast's PipeWire node went away")
      << lines[1];
  EXPECT_EQ(asked(), 1);
}

// The tool ends while the person has not answered (the chooser never does):
// the portal is told, so that its dialog does not stay open.
TEST_F(Wayland, AToolThatEndsBeforeTheAnswerClosesItsRequest) {
  answer("hang");
  test::Background monitor({SESSION, "run", dir_, "dbus-monitor", "--session",
                            "type='method_call',interface='org.freedesktop.portal.Request',member='Close'"},
                           {});
  monitor.readLine();  // "signal ... NameAcquired": it listens
  test::RunOptions options;
  options.steps = {test::closeWhen(test::when("the chooser to be asked", [&](const test::Run&) { return asked() >= 1; }))};
  auto r = scrnpipe({"30"}, options);
  EXPECT_EQ(r.status, 0);
  test::eventually("the request's Close on the bus", [&] {
    std::string line = monitor.readLine();
    return line.find("member=Close") != std::string::npos && line.find("/request/") != std::string::npos;
  });
}

// Pictures never come faster than asked, however fast the screen changes:
// a client drawing 60 a second, captured at 10.
TEST_F(Wayland, PicturesComeNoFasterThanAsked) {
  ASSERT_EQ(std::system((std::string("WLCLIENT_FPS=60 ") + SESSION + " stop " + dir_ + " client && WLCLIENT_FPS=60 " +
                         SESSION + " up " + dir_ + " client")
                            .c_str()),
            0);
  moving(true);
  test::RunOptions options;
  options.steps = {test::closeWhen(test::unitsAtLeast(25))};
  auto r = scrnpipe({"10", "640"}, options);
  EXPECT_EQ(r.status, 0);
  std::vector<uint32_t> numbers = frameNumbers(r.out);
  std::set<uint32_t> distinct(numbers.begin(), numbers.end());
  ASSERT_GE(distinct.size(), 15u);
  // 60 drawn a second, 10 taken: about 6 apart (4 at the least, allowing
  // for the client's own hiccups).
  double apart = double(*distinct.rbegin() - *distinct.begin()) / double(distinct.size() - 1);
  EXPECT_GE(apart, 4.0) << distinct.size() << " pictures over " << *distinct.rbegin() - *distinct.begin() << " frames";
}

// A session whose monitor is turned a quarter (sway's "transform 90"): the
// portal's buffers come in the monitor's own orientation with a transform
// meta. The stream runs at the announced size. (Which way the pictures are
// turned is checked against the meta's definition in the unit tests: sway's
// pixman renderer scrambles a turned monitor's contents, so there is no
// picture here to read an orientation from.)
class RotatedWayland : public Wayland {
  std::string sessionSettings() const override { return "SESSION_TRANSFORM=90"; }
};

TEST_F(RotatedWayland, APortraitMonitorStreamsAtTheAnnouncedSize) {
  moving(true);
  test::RunOptions options;
  options.steps = {test::closeWhen(test::unitsAtLeast(10))};
  test::expectDisplayStream(scrnpipe({"30", "1280"}, options), "size 1280 720 1280 720", 1280, 720);
}

// Windows are X11's: with no X server in the session, none is found, and the
// portal is not asked. X11 forced by the environment finds no server.
TEST_F(Wayland, WindowsAndForcedX11WithoutAnXServer) {
  struct Case {
    std::vector<std::string> args, env;
    std::string err;
    int status;
  } cases[] = {
      {{"30", "1920", "5"}, {}, "err 找不到視窗 5\n", 3},
      {{"30"}, {"SCRNPIPE_CAPTURE=x11"}, "err cannot reach an X server (DISPLAY=)\n", 4},
  };
  for (const auto& c : cases) {
    auto r = scrnpipe(c.args, {}, c.env);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
  EXPECT_EQ(asked(), 0);
}

// A window cast by the portal, as a desktop casts one: the stand-in portal
// offers windows and serves its own PipeWire node, each buffer the
// monitor's size (640x360) and the window the part its crop names, grey
// 200 on black. No compositor is needed.
class PortalWindow : public Wayland {
 protected:
  std::string sessionSettings() const override { return "SESSION_SERVICES='bus pipewire wireplumber'"; }

  void fake(std::vector<std::string> flags) {
    std::vector<std::string> argv = {SESSION, "run", dir_, dir_ + "/bin/fake-portal", dir_ + "/calls", "--pipewire"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    portal_ = std::make_unique<test::Background>(argv, std::vector<std::string>{});
    ASSERT_EQ(portal_->readLine(), "ready");
  }
  std::vector<std::string> calls() { return test::lines(test::readFile(dir_ + "/calls")); }
  size_t callsOf(const std::string& call) {
    auto c = calls();
    return size_t(std::count(c.begin(), c.end(), call));
  }
  // The window as the last picture of `stream` shows it: the same as solid
  // grey 200 at `w` x `h` (black where the crop was not taken).
  void expectTheWindow(const std::string& stream, int w, int h, const std::string& what) {
    std::string ours = test::lastPictureRgb(stream, w, h);
    ASSERT_EQ(ours.size(), size_t(w * h * 3)) << what;
    test::expectSamePicture(test::compareRgb(ours, std::string(size_t(w * h * 3), char(200)), w, h), what);
  }

  std::unique_ptr<test::Background> portal_;
};

// The window's pixels alone, at its size, whatever part of the buffer it
// is in; it moves and grows, and the pictures keep the announced size with
// the window fitted in.
TEST_F(PortalWindow, TheWindowIsThePartTheCropNames) {
  fake({"--windows"});
  portal_->send("crop 40 30 200 150");
  int sent = 0;
  test::RunOptions options;
  const auto after = [&](int units) {
    return [&, units](const test::Run& r) {
      if (test::accessUnits(r.out).count < units) return false;
      return true;
    };
  };
  options.steps = {
      {test::when("the first picture", after(1)), ""},
      {test::when("the window moved and grew", [&](const test::Run&) {
         portal_->send("crop 200 50 400 300");
         for (; sent < 3; ++sent) portal_->send("frame");
         return true;
       })},
      test::closeWhen(test::when("8 pictures", after(8))),
  };
  options.timeout = std::chrono::seconds(40);
  auto r = scrnpipe({"30", "1920", "5"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "size 200 150 200 150\n");
  EXPECT_EQ(callsOf("SelectSources types=2"), 1u);
  expectTheWindow(r.out, 200, 150, "the window moved to 200,50 and grown to 400x300");
  test::expectEveryDecoderShowsEveryPicture(r.out, "a window cast");
}

// The window's top rows cut (its title, white here), until it closes (the
// portal closes the session, its node goes): as a destroyed X11 window, a
// stop, and then no such window; the portal is not asked again (it would
// show its dialog for a window that is gone).
TEST_F(PortalWindow, ACutWindowThatClosesEndsAsADestroyedWindow) {
  fake({"--windows", "--title", "10"});
  test::RunOptions options;
  // Three pictures: the one the cast was sized by, and two the stream took.
  options.steps = {{test::when("3 pictures, then the window closed",
                               [&](const test::Run& r) {
                                 if (test::accessUnits(r.out).count < 3) return false;
                                 portal_->send("close");
                                 return true;
                               })}};
  options.timeout = std::chrono::seconds(40);
  auto r = scrnpipe({"30", "1920", "5", "10"}, options);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "size 200 140 200 140\nwarn stopped window 5 was destroyed\nerr 找不到視窗 5\n");
  EXPECT_EQ(callsOf("CreateSession"), 1u);
  expectTheWindow(r.out, 200, 140, "a window without its top 10 rows");
}

// A portal that says no size for its streams (KDE's for windows): the
// window is sized from its pictures.
TEST_F(PortalWindow, AStreamWithoutASizeIsSizedFromItsPictures) {
  fake({"--windows", "--no-size"});
  portal_->send("crop 0 0 320 180");
  test::RunOptions options;
  options.steps = {test::closeWhen(test::unitsAtLeast(1))};
  options.timeout = std::chrono::seconds(40);
  auto r = scrnpipe({"30", "1920", "7"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "size 320 180 320 180\n");
  expectTheWindow(r.out, 320, 180, "a window of a portal that gave no size");
}

// PipeWire goes while a cast streams, and the portal does not answer the
// restart (it lost PipeWire too): that is said, in moments, not waited for
// as a person's dialog.
TEST_F(PortalWindow, APortalSilentAfterPipeWireWasLostIsNotTakenForADialog) {
  fake({"--from", "2", "--hang", "Start"});
  test::RunOptions options;
  auto asked = std::chrono::steady_clock::now();
  options.steps = {{test::when("the first picture, then PipeWire gone",
                               [&](const test::Run& r) {
                                 if (test::accessUnits(r.out).count < 1) {
                                   // The screen changes until a picture came.
                                   if (std::chrono::steady_clock::now() - asked > std::chrono::milliseconds(200)) {
                                     portal_->send("frame");
                                     asked = std::chrono::steady_clock::now();
                                   }
                                   return false;
                                 }
                                 return std::system((std::string(SESSION) + " stop " + dir_ + " pipewire").c_str()) == 0;
                               })}};
  options.timeout = std::chrono::seconds(40);
  auto r = scrnpipe({"30", "640"}, options);
  EXPECT_EQ(r.status, 4) << r.err;
  auto lines = test::lines(r.err);
  ASSERT_GE(lines.size(), 3u) << r.err;
  EXPECT_EQ(lines[1].rfind("warn stopped the connection to PipeWire was lost", 0), 0u) << r.err;
  EXPECT_EQ(lines.back(),
            "err no answer from the desktop portal to Start within 10 s (PipeWire was lost just before: the portal "
            "may have lost its connection to PipeWire too, and need a restart)");
}

// KDE: KWin's virtual backend and KDE's portal, the person's grant of a
// window seeded as the portal keeps one (its permission store: the
// window's id in KWin, under a restore token), so that no dialog shows.
// KDE's portal says no size for a window's stream.
class KdeWindow : public Wayland {
 protected:
  std::string sessionSettings() const override {
    return "SESSION_SERVICES='bus pipewire wireplumber kwin portal client' SESSION_DESKTOP=KDE "
           "WLCLIENT_SIZE=640x360 WLCLIENT_TITLE=kde-window";
  }
  std::string sessionFiles() const override { return "/usr/bin/kwin_wayland"; }

  std::string inSession(const std::string& command) {
    return test::shell(std::string(SESSION) + " run " + dir_ + " " + command);
  }
  // KWin's id of the client's window, as a KWin script prints it.
  std::string windowUuid() {
    test::writeFile(dir_ + "/list.js",
                    "var cs = workspace.clientList();\n"
                    "for (var i = 0; i < cs.length; ++i) print('WINDOW ' + cs[i].internalId + ' ' + cs[i].caption);\n");
    inSession("gdbus call --session --dest org.kde.KWin --object-path /Scripting --method "
              "org.kde.kwin.Scripting.loadScript " + dir_ + "/list.js list");
    inSession("gdbus call --session --dest org.kde.KWin --object-path /Scripting --method org.kde.kwin.Scripting.start");
    std::string uuid;
    test::eventually("KWin's script to name the window", [&] {
      for (const std::string& line : test::lines(test::readFile(dir_ + "/log/kwin.log"))) {
        const size_t at = line.find("WINDOW {"), end = line.find("} kde-window");
        if (at != std::string::npos && end != std::string::npos && end > at) {
          uuid = line.substr(at + 7, end + 1 - (at + 7));
          return true;
        }
      }
      return false;
    });
    return uuid;
  }
  // The portal's kept grant of `uuid` under `token`: KDE's restore data
  // ("KDE", version 1, a Qt data stream of {outputs: [], windows: [uuid]}),
  // and scrnpipe's token file for window `id`.
  void seed(const std::string& uuid, const std::string& token, uint32_t id) {
    std::string bytes;
    const auto u32 = [&](uint32_t v) {
      for (int shift = 24; shift >= 0; shift -= 8) bytes += char((v >> shift) & 0xFF);
    };
    const auto text = [&](const std::string& s) {  // UTF-16, big-endian
      u32(uint32_t(s.size() * 2));
      for (char c : s) bytes += std::string{'\0', c};
    };
    u32(2);  // a map, its keys written last first
    text("windows");
    u32(11), bytes += '\0', u32(1), text(uuid);  // a string list
    text("outputs");
    u32(9), bytes += '\0', u32(0);  // a variant list
    std::string array;
    for (unsigned char c : bytes) array += (array.empty() ? "byte " : ", byte ") + std::to_string(c);
    const std::string store = "gdbus call --session --dest org.freedesktop.impl.portal.PermissionStore --object-path "
                              "/org/freedesktop/impl/portal/PermissionStore --method "
                              "org.freedesktop.impl.portal.PermissionStore.";
    inSession(store + "SetPermission screencast true " + token + " '' \"['yes']\"");
    inSession(store + "SetValue screencast true " + token + " \"<('KDE', uint32 1, <@ay [" + array + "]>)>\"");
    inSession("sh -c 'umask 077 && mkdir -p " + dir_ + "/home/.local/state/scrnpipe && echo " + token + " > " + dir_ +
              "/home/.local/state/scrnpipe/restore-token-window-" + std::to_string(id) + "'");
  }
};

// The window the grant names is cast by its id without asking: its own
// size, its pictures as the client draws them, and its closing ends the
// run as a destroyed window's does.
TEST_F(KdeWindow, AKeptGrantCastsTheWindowByItsId) {
  seed(windowUuid(), "0b5f6c1e-3c2a-4c59-9d7e-1a2b3c4d5e6f", 11);
  test::RunOptions options;
  options.steps = {
      {test::when("the first picture", [&](const test::Run& r) {
         if (test::accessUnits(r.out).count < 1) return false;
         moving(true);
         return true;
       })},
      {test::when("30 pictures, then the window closed", [&](const test::Run& r) {
         if (test::accessUnits(r.out).count < 30) return false;
         moving(false);
         ::kill(std::stoi(test::readFile(dir_ + "/pid.client")), SIGTERM);
         return true;
       })},
  };
  options.timeout = std::chrono::seconds(60);
  auto r = scrnpipe({"30", "1920", "11"}, options);
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.err, "size 640 360 640 360\nwarn stopped window 11 was destroyed\nerr 找不到視窗 11\n");
  test::expectEveryDecoderShowsEveryPicture(r.out, "a KDE window");
}

}  // namespace
