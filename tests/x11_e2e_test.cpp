// scrnpipe on a private Xvfb with the project's test picture.

#include <gtest/gtest.h>

#include <cstdlib>

#include <algorithm>
#include <functional>
#include <optional>

#include "tests/support.h"

using namespace sp;
using namespace std::chrono_literals;

namespace {

// The real scrnpipe picks the desktop portal on a Wayland desktop; these
// tests are about X11 wherever they run.
[[maybe_unused]] const bool kX11 = setenv("SCRNPIPE_CAPTURE", "x11", 1) == 0;

class X11 : public testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new test::XServer("1280x720x24"); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Runs scrnpipe with `args` on the private server.
  test::Run scrnpipe(std::vector<std::string> args, test::RunOptions options) {
    args.insert(args.begin(), SCRNPIPE);
    options.env.push_back(server_->env());
    return test::run(args, options);
  }

  // A test-picture window; its id.
  std::unique_ptr<test::Background> window(int w, int h, uint32_t& id) {
    auto pic = std::make_unique<test::Background>(
        std::vector<std::string>{TESTPIC, "window", std::to_string(w), std::to_string(h), "30"},
        std::vector<std::string>{server_->env()});
    std::string line = pic->readLine();
    EXPECT_EQ(line.rfind("window ", 0), 0u) << line;
    id = uint32_t(std::stoul(line.substr(7)));
    return pic;
  }

  static test::XServer* server_;
};

test::XServer* X11::server_ = nullptr;

TEST_F(X11, DisplayStreamDecodesAtTheAnnouncedSize) {
  struct Case {
    std::vector<std::string> args;
    std::string size;
    int width, height;
  } cases[] = {
      {{"30"}, "size 1280 720 1280 720", 1280, 720},  // the screen's own pixels, not blown up to maxW
      {{"30", "3840"}, "size 1280 720 1280 720", 1280, 720},
      {{"30", "640"}, "size 1280 720 640 360", 640, 360},
      {{"30", "1001"}, "size 1280 720 1000 562", 1000, 562},
  };
  auto pic = std::make_unique<test::Background>(std::vector<std::string>{TESTPIC, "full", "30"},
                                                std::vector<std::string>{server_->env()});
  pic->readLine();
  for (const auto& c : cases) {
    test::RunOptions options;
    options.steps = {test::closeWhen(test::unitsAtLeast(11))};
    test::expectDisplayStream(scrnpipe(c.args, options), c.size, c.width, c.height);
  }
}

// A screen of another shape, at the default maxW, is taken at its own size.
TEST(X11ScreenSize, AScreenIsTakenAtItsOwnPixels) {
  test::XServer server("1024x768x24");
  test::Background pic({TESTPIC, "full", "30"}, {server.env()});
  pic.readLine();
  test::RunOptions options;
  options.env = {server.env()};
  options.steps = {test::closeWhen(test::unitsAtLeast(11))};
  test::expectDisplayStream(test::run({SCRNPIPE}, options), "size 1024 768 1024 768", 1024, 768);
}

// A desktop that scales its screen by 2 (Xft.dpi 192) has half as many
// points as pixels: the size line tells points, and the pictures keep every
// pixel, of a display as of a window and its crop (in points too).
TEST(X11ScreenSize, ADesktopsScaleTellsPointsAndKeepsEveryPixel) {
  test::XServer server("1280x720x24");
  test::shell("echo 'Xft.dpi: 192' | DISPLAY=" + server.display + " xrdb -merge");
  test::shell("DISPLAY=" + server.display + " xdotool mousemove 640 360");
  test::Background pic({TESTPIC, "solid", "90", "90", "90"}, {server.env()});
  pic.readLine();
  for (const char* box : {"box 8 8", "box 1240 680"}) {  // the corners a picture of points would leave out
    pic.send(box);
    while (pic.readLine() != std::string("done ") + box) {
    }
  }
  struct Case {
    std::vector<std::string> args;
    std::string size;
    int width, height;
  } displays[] = {
      {{"30"}, "size 640 360 1280 720", 1280, 720},
      {{"30", "640"}, "size 640 360 640 360", 640, 360},
  };
  const std::string screen = test::screenRgb(server.display, 0, 0, 1280, 720, true);
  for (const auto& c : displays) {
    test::RunOptions options;
    options.env = {server.env()};
    options.steps = {test::closeWhen(test::settled(options, [](const test::Run& r) { return r.out.size() > 0; }))};
    std::vector<std::string> argv{SCRNPIPE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    test::Run r = test::run(argv, options);
    EXPECT_EQ(r.err, c.size + "\n");
    const std::string last = test::lastPictureRgb(r.out, c.width, c.height);
    EXPECT_EQ(last.size(), size_t(c.width) * size_t(c.height) * 3) << c.size << ": not a picture of its size";
    if (c.width == 1280) {
      test::PictureMatch m = test::compareRgb(last, screen, 1280, 720, 16);
      EXPECT_EQ(m.staleBlocks, 0) << "blocks unlike the screen at" << m.where;
    }
  }
  test::Background window({TESTPIC, "window", "400", "300", "30"}, {server.env()});
  const std::string line = window.readLine();
  ASSERT_EQ(line.rfind("window ", 0), 0u) << line;
  test::RunOptions options;
  options.env = {server.env()};
  options.steps = {test::closeWhen(test::unitsAtLeast(6))};
  test::Run r = test::run({SCRNPIPE, "30", "1920", line.substr(7), "10"}, options);
  EXPECT_EQ(r.err, "size 200 140 400 280\n");
  test::Probe p = test::probe(r.out);
  EXPECT_EQ(p.width, 400);
  EXPECT_EQ(p.height, 280);
}

// Nothing draws: the first picture and its repeat, then pictures only when
// the pointer moves.
TEST_F(X11, AnIdleDisplayFollowsThePointer) {
  std::string display = server_->display;
  test::shell("DISPLAY=" + display + " xdotool mousemove 10 10");
  int moves = 0;
  auto move = [&](const test::Run& r) {
    if (test::accessUnits(r.out).count < 2 + moves) return false;
    ++moves;
    test::shell("DISPLAY=" + display + " xdotool mousemove " + std::to_string(100 + 50 * moves) + " 200");
    return true;
  };
  test::RunOptions options;
  options.steps = {{move}, {move}, test::closeWhen(test::unitsAtLeast(4))};
  auto r = scrnpipe({"30", "640"}, options);
  EXPECT_EQ(r.status, 0);
  auto units = test::accessUnits(r.out);
  EXPECT_TRUE(units.framed) << units.problem;
  EXPECT_GE(units.count, 4);
}

// Contents whose refinement reaches the finest quantisers (sharp edges on a
// still screen, a tiny window, key frames of a still screen, boxes drawn
// one a frame as keys are typed): libavcodec and OpenH264 both show every
// picture, alike.
TEST_F(X11, EveryDecoderShowsEveryPicture) {
  test::Background desktop({TESTPIC, "solid", "40", "80", "200"}, {server_->env()});
  desktop.readLine();  // mapped: windows after it go over it
  struct Case {
    const char* what;
    std::function<std::vector<std::string>()> args;  // with the content on screen
    std::vector<test::Step> steps;
  };
  std::unique_ptr<test::Background> pic;
  uint32_t id = 0;
  const std::vector<Case> cases = {
      {"a window of bars over a still desktop, scaled to 320",
       [&] {
         pic = window(300, 200, id);
         return std::vector<std::string>{"30", "320"};
       },
       {test::closeWhen(test::unitsAtLeast(40))}},
      {"a 2x2 window",
       [&] {
         pic = window(2, 2, id);
         return std::vector<std::string>{"30", "1920", std::to_string(id)};
       },
       {test::closeWhen(test::unitsAtLeast(8))}},
      {"key requests in bursts on a still screen",
       [&] { return std::vector<std::string>{"30", "640"}; },
       {{test::unitsAtLeast(3), "k\nk\n"}, {test::idrsAtLeast(2), "k\n"}, test::closeWhen(test::idrsAtLeast(3))}},
      {"boxes drawn one a frame, as keys typed",
       [&] { return std::vector<std::string>{"30", "640"}; },
       {{test::when("2 access units, then boxes drawn",
                    [&](const test::Run& r) {
                      if (test::accessUnits(r.out).count < 2) return false;
                      desktop.send("boxes 40");
                      return true;
                    })},
        test::closeWhen(test::unitsAtLeast(25))}},
  };
  for (const Case& c : cases) {
    test::RunOptions options;
    options.steps = c.steps;
    const std::vector<std::string> args = c.args();
    const test::Run r = scrnpipe(args, options);
    EXPECT_EQ(r.status, 0) << c.what;
    test::expectEveryDecoderShowsEveryPicture(r.out, c.what);
    pic.reset();
  }
}

TEST_F(X11, WindowSizeLinesWithAndWithoutCropTop) {
  uint32_t id;
  auto pic = window(400, 300, id);
  struct Case {
    std::string cropTop;
    std::string size;
  } cases[] = {{"0", "size 400 300 400 300"}, {"20", "size 400 280 400 280"}};
  for (const auto& c : cases) {
    test::RunOptions options;
    options.steps = {test::closeWhen(test::unitsAtLeast(6))};
    auto r = scrnpipe({"30", "1920", std::to_string(id), c.cropTop}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.size + "\n");
    test::Probe p = test::probe(r.out);
    EXPECT_GE(p.frames, 5);
    EXPECT_EQ(p.width, 400);
  }
}

TEST_F(X11, AWindowThatDoesNotExist) {
  auto r = scrnpipe({"30", "1920", "123456789"}, {});
  EXPECT_EQ(r.err, "err 找不到視窗 123456789\n");
  EXPECT_EQ(r.status, 3);
}

// The test window is acted on once the stream is under way.
TEST_F(X11, AWindowChangedDuringCapture) {
  struct Case {
    const char* command;
    std::string err;  // after the size line; %w is the window id
    int status;
    int width, height;
  } cases[] = {
      {"close", "warn stopped window %w was destroyed\nerr 找不到視窗 %w\n", 3, 320, 240},
      {"resize 500 200", "", 0, 320, 240},  // the configured size stays
  };
  for (const auto& c : cases) {
    uint32_t id;
    auto pic = window(320, 240, id);
    std::string w = std::to_string(id);
    test::RunOptions options;
    options.steps = {{[&](const test::Run& r) {
      if (test::accessUnits(r.out).count < 6) return false;
      pic->send(c.command);
      return true;
    }}};
    if (c.status == 0) options.steps.push_back(test::closeWhen(test::unitsAtLeast(30)));
    auto r = scrnpipe({"30", "1920", w}, options);
    std::string err = c.err;
    for (size_t at; (at = err.find("%w")) != std::string::npos;) err.replace(at, 2, w);
    EXPECT_EQ(r.err, "size 320 240 320 240\n" + err) << c.command;
    EXPECT_EQ(r.status, c.status) << c.command;
    test::Probe p = test::probe(r.out);
    EXPECT_GE(p.frames, 5) << c.command;
    EXPECT_EQ(p.width, c.width) << c.command;
    EXPECT_EQ(p.height, c.height) << c.command;
  }
}

TEST_F(X11, KeyLineMakesTheNextAccessUnitAnIdrWithParameterSets) {
  uint32_t id;
  auto pic = window(320, 240, id);
  test::RunOptions options;
  // The request comes at the tenth unit, far from the periodic key frame at
  // the 60th (2 s at 30 fps); the end once its IDR is out.
  options.steps = {{test::unitsAtLeast(10), "k\n"},
                   test::closeWhen(test::idrsAtLeast(2))};
  auto r = scrnpipe({"30", "1920", std::to_string(id)}, options);
  EXPECT_EQ(r.status, 0);
  auto units = test::accessUnits(r.out);
  EXPECT_TRUE(units.framed) << units.problem;
  ASSERT_EQ(units.idr.size(), 2u);
  EXPECT_EQ(units.idr[0], 0);
  EXPECT_GE(units.idr[1], 10);
  EXPECT_LT(units.idr[1], 60);
  test::Probe p = test::probe(r.out);
  EXPECT_EQ(std::count(p.keys.begin(), p.keys.end(), '1'), 2) << p.keys;
}

// A "k" on a still screen: the key frame that answers it is followed by
// another unit soon after (1.5 intervals, well within 4), so that a host
// that splits the stream at delimiters can show it without waiting for the
// screen to change.
TEST_F(X11, AKeyFrameOnAStillScreenIsCompleted) {
  test::Background pic({TESTPIC, "solid", "40", "80", "160"}, {server_->env()});
  pic.readLine();
  std::vector<std::pair<size_t, std::chrono::steady_clock::time_point>> reads;  // bytes so far, when
  size_t total = 0;
  test::RunOptions options;
  options.onOutput = [&](const std::string& piece) {
    total += piece.size();
    reads.emplace_back(total, std::chrono::steady_clock::now());
  };
  size_t idrUnit = 0;
  options.steps = {{test::unitsAtLeast(2), "k\n"},
                   test::closeWhen(test::when("a unit after the answering key frame", [&](const test::Run& r) {
                     auto units = test::accessUnits(r.out);
                     if (units.idr.size() < 2) return false;
                     idrUnit = size_t(units.idr[1]);
                     return units.count > int(idrUnit) + 1;
                   }))};
  auto r = scrnpipe({"10", "640"}, options);  // 100 ms a frame
  EXPECT_EQ(r.status, 0);
  // When the unit that ends at byte `end` had arrived whole.
  auto arrival = [&](size_t end) {
    for (const auto& [bytes, at] : reads) {
      if (bytes >= end) return at;
    }
    return reads.back().second;
  };
  test::NalScan scan = test::scanAnnexB(r.out);
  std::vector<size_t> starts;
  for (size_t i = 0; i < scan.types.size(); ++i) {
    if (scan.types[i] == 9) starts.push_back(scan.offsets[i]);
  }
  ASSERT_GT(starts.size(), idrUnit + 1);
  auto end = [&](size_t unit) { return unit + 1 < starts.size() ? starts[unit + 1] : r.out.size(); };
  auto idrAt = arrival(end(idrUnit));
  auto nextAt = arrival(end(idrUnit + 1));
  EXPECT_LT(nextAt - idrAt, 400ms) << "the key frame waited for the screen to change";
}

// The mean colour of the first decoded picture of `stream`, as "R G B".
std::vector<int> meanColour(const std::string& stream) {
  test::TempFile file(".h264");
  test::writeFile(file.path, stream);
  std::string rgb = test::shell("ffmpeg -v error -i '" + file.path +
                                "' -frames:v 1 -vf scale=1:1:flags=area -f rawvideo -pix_fmt rgb24 -");
  if (rgb.size() != 3) return {};
  return {uint8_t(rgb[0]), uint8_t(rgb[1]), uint8_t(rgb[2])};
}

// A red screen comes out red whatever the server's pixel layout.
TEST(X11Formats, TheScreenKeepsItsColoursAtEveryDepth) {
  for (const char* depth : {"24", "16"}) {
    test::XServer server(std::string("640x480x") + depth);
    test::Background pic({TESTPIC, "solid", "255", "0", "0"}, {server.env()});
    pic.readLine();
    test::RunOptions options;
    options.env = {server.env()};
    options.steps = {test::closeWhen(test::unitsAtLeast(2))};
    auto r = test::run({SCRNPIPE, "30", "640"}, options);
    EXPECT_EQ(r.err, "size 640 480 640 480\n") << depth;
    EXPECT_EQ(r.status, 0) << depth;
    auto c = meanColour(r.out);
    ASSERT_EQ(c.size(), 3u) << depth;
    EXPECT_GT(c[0], 220) << depth;
    EXPECT_LT(c[1], 40) << depth;
    EXPECT_LT(c[2], 40) << depth;
  }
}

// The pointer is drawn into the display's pictures where it is, in its own
// shape, and nowhere else.
TEST(X11Pointer, ThePointerIsDrawnWhereItIs) {
  test::XServer server("640x480x24");
  test::Background pic({TESTPIC, "solid", "0", "0", "255"}, {server.env()});
  pic.readLine();
  test::shell("DISPLAY=" + server.display + " xdotool mousemove 200 150");
  test::RunOptions options;
  options.env = {server.env()};
  options.steps = {test::closeWhen(test::unitsAtLeast(2))};
  auto r = test::run({SCRNPIPE, "30", "640"}, options);
  EXPECT_EQ(r.err, "size 640 480 640 480\n");
  test::TempFile file(".h264");
  test::writeFile(file.path, r.out);
  std::string rgb = test::shell("ffmpeg -v error -i '" + file.path + "' -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
  ASSERT_EQ(rgb.size(), size_t(640 * 480 * 3));
  // Pixels that are not the blue of the screen, in a square of the picture.
  auto notBlue = [&](int x0, int y0, int size) {
    int n = 0;
    for (int y = y0; y < y0 + size; ++y) {
      for (int x = x0; x < x0 + size; ++x) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(rgb.data()) + (size_t(y) * 640 + size_t(x)) * 3;
        n += p[2] < 150 || p[0] > 100 || p[1] > 100;
      }
    }
    return n;
  };
  EXPECT_GE(notBlue(200 - 16, 150 - 16, 32), 20) << "no pointer where it is";
  EXPECT_EQ(notBlue(400, 300, 64), 0) << "something besides the pointer";
}

// A pointer that a client recolours, without a change of shape, is drawn in
// its new colours once the screen is still.
TEST(X11Pointer, ARecolouredPointerIsDrawnInItsNewColours) {
  test::XServer server("640x480x24");
  test::Background pic({TESTPIC, "solid", "0", "0", "255"}, {server.env()});
  pic.readLine();
  pic.send("cursor");
  while (pic.readLine() != "done cursor") {
  }
  test::shell("DISPLAY=" + server.display + " xdotool mousemove 200 150");
  bool recoloured = false;
  test::RunOptions options;
  options.env = {server.env()};
  options.timeout = 20s;
  options.steps = {
      {test::when("the first unit, then the pointer turned red", [&](const test::Run& r) {
        if (test::accessUnits(r.out).count < 1) return false;
        pic.send("recolour 255 0 0");
        while (pic.readLine() != "done recolour 255 0 0") {
        }
        recoloured = true;
        return true;
      })},
      test::closeWhen(test::settled(options, [&](const test::Run&) { return recoloured; })),
  };
  auto r = test::run({SCRNPIPE, "30", "640"}, options);
  EXPECT_EQ(r.err, "size 640 480 640 480\n");
  const std::string rgb = test::lastPictureRgb(r.out, 640, 480);
  ASSERT_EQ(rgb.size(), size_t(640 * 480 * 3));
  int red = 0, white = 0;
  for (int y = 150 - 6; y < 150 + 6; ++y) {
    for (int x = 200 - 6; x < 200 + 6; ++x) {
      const uint8_t* p = reinterpret_cast<const uint8_t*>(rgb.data()) + (size_t(y) * 640 + size_t(x)) * 3;
      red += p[0] > 180 && p[1] < 80 && p[2] < 80;
      white += p[0] > 180 && p[1] > 180 && p[2] > 180;
    }
  }
  EXPECT_GE(red, 100) << "the pointer is not red (" << white << " white pixels of 144)";
}

// Many small changes one after another, then the pointer moved: only what
// changed is grabbed and converted each time, and the picture still matches
// the screen everywhere (no block left from an earlier picture, no pointer
// left where it was).
// Boxes drawn on a grey screen and the pointer moved, then the last picture
// against the screen, wherever the display lies on the screen (its damage
// and the pointer are told in the screen's coordinates).
TEST(X11Changes, SmallChangesLeaveNoStaleBlocks) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<test::XServer>()> server;
    int x0, y0;  // the display's corner on the screen; it is 640x480
  };
  const Case cases[] = {
      {"the whole screen", [] { return std::make_unique<test::XServer>("640x480x24"); }, 0, 0},
      {"a monitor away from the screen's corner",
       [] { return std::make_unique<test::XServer>(1440, 560, "640/170x480/127+800+80"); }, 800, 80},
  };
  constexpr int w = 640, h = 480;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<test::XServer> server = c.server();
    test::Background pic({TESTPIC, "solid", "90", "90", "90"}, {server->env()});
    pic.readLine();
    const std::string display = "DISPLAY=" + server->display + " ";
    const int px = c.x0 + 300, py = c.y0 + 200;  // where the pointer goes, in the picture at (300, 200)
    test::shell(display + "xdotool mousemove " + std::to_string(c.x0 + 40) + " " + std::to_string(c.y0 + 200));
    int checked = 0;
    test::RunOptions options;
    options.env = {server->env()};
    options.steps = {
        {test::when("3 units, then 60 boxes drawn, four more in the picture and the pointer moved",
                    [&](const test::Run& r) {
           if (test::accessUnits(r.out).count < 3) return false;
           pic.send("boxes 60");
           while (pic.readLine() != "drawn") {
           }
           // Away from the rows the pointer's moves touch: nothing else
           // changes there after them.
           for (auto [x, y] : {std::pair{40, 40}, {560, 120}, {200, 320}, {480, 420}}) {
             const std::string box = "box " + std::to_string(c.x0 + x) + " " + std::to_string(c.y0 + y);
             pic.send(box);
             while (pic.readLine() != "done " + box) {
             }
           }
           test::shell(display + "xdotool mousemove " + std::to_string(px) + " " + std::to_string(py));
           return true;
         })},
        test::closeWhen(test::when("the pointer in the last picture where it was moved to", [&](const test::Run& r) {
          const int units = test::accessUnits(r.out).count;
          if (units < checked + 3) return false;
          checked = units;
          std::string rgb = test::lastPictureRgb(r.out, w, h);
          if (rgb.size() != size_t(w * h * 3)) return false;
          int pointer = 0;  // pixels unlike the grey screen where the pointer is
          for (int y = 190; y < 210; ++y) {
            for (int x = 295; x < 315; ++x) pointer += std::abs(int(uint8_t(rgb[(size_t(y) * w + size_t(x)) * 3])) - 90) > 40;
          }
          return pointer > 10;
        })),
    };
    auto r = test::run({SCRNPIPE, "30", "640"}, options);
    EXPECT_EQ(r.err, "size 640 480 640 480\n");
    const std::string ours = test::lastPictureRgb(r.out, w, h);
    const std::string screen = test::screenRgb(server->display, c.x0, c.y0, w, h);
    ASSERT_EQ(ours.size(), size_t(w * h * 3));
    ASSERT_EQ(screen.size(), ours.size());
    // Each 16x16 block's mean difference, away from where the pointer is
    // now; a box's coloured edge costs up to about 16 levels in 4:2:0, a
    // stale box or pointer several times that.
    int stale = 0;
    std::string where;
    for (int by = 0; by < h / 16; ++by) {
      for (int bx = 0; bx < w / 16; ++bx) {
        if (std::abs(bx * 16 + 8 - 300) < 40 && std::abs(by * 16 + 8 - 200) < 40) continue;
        long sum = 0;
        for (int y = by * 16; y < by * 16 + 16; ++y) {
          for (int x = bx * 16 * 3; x < (bx * 16 + 16) * 3; ++x) {
            const size_t i = size_t(y) * w * 3 + size_t(x);
            sum += std::abs(int(uint8_t(ours[i])) - int(uint8_t(screen[i])));
          }
        }
        if (sum / (16 * 16 * 3) > 30) {
          ++stale;
          if (where.size() < 200) {
            where += " (" + std::to_string(bx * 16) + "," + std::to_string(by * 16) + ": " +
                     std::to_string(sum / (16 * 16 * 3)) + ")";
          }
        }
      }
    }
    EXPECT_EQ(stale, 0) << "blocks unlike the screen at" << where;
  }
}

// A window is captured without its border, whatever the border is or
// becomes while it is captured: boxes drawn into it, then a still moment,
// and the last picture is the window's contents.
TEST(X11Window, TheLastPictureIsTheWindowsContentsWhateverItsBorder) {
  struct Case {
    int before, during;  // the border's width when capture starts, and after its first unit
  } cases[] = {{5, 5}, {0, 6}, {1, 1}, {4, 0}};
  test::XServer server("640x480x24");
  for (const Case& c : cases) {
    const std::string what = "border " + std::to_string(c.before) + " then " + std::to_string(c.during);
    test::Background pic({TESTPIC, "solid", "90", "90", "90", "320", "240"}, {server.env()});
    const std::string line = pic.readLine();
    ASSERT_EQ(line.rfind("window ", 0), 0u) << line;
    const std::string id = line.substr(7);
    auto command = [&](const std::string& text, const std::string& reply) {
      pic.send(text);
      while (pic.readLine() != reply) {
      }
    };
    command("border " + std::to_string(c.before), "done border " + std::to_string(c.before));
    bool drawn = false;
    test::RunOptions options;
    options.env = {server.env()};
    options.timeout = 20s;
    options.steps = {
        {test::when("the first unit, then the border and 40 boxes", [&](const test::Run& r) {
           if (test::accessUnits(r.out).count < 1) return false;
           command("border " + std::to_string(c.during), "done border " + std::to_string(c.during));
           command("boxes 40", "drawn");
           drawn = true;
           return true;
         })},
        test::closeWhen(test::settled(options, [&](const test::Run&) { return drawn; })),
    };
    auto r = test::run({SCRNPIPE, "30", "1920", id}, options);
    EXPECT_EQ(r.err, "size 320 240 320 240\n") << what;
    const int b = c.during;
    test::expectSamePicture(test::compareRgb(test::lastPictureRgb(r.out, 320, 240),
                                             test::screenRgb(server.display, b, b, 320, 240), 320, 240),
                            what);
  }
}

// Every picture is the screen at one moment: a screen that turns black,
// then white, 1000 times a second (each turn one request of its client) is
// never shown part black and part white; nor are two strips far apart that
// turn together (grabbed as two bands).
TEST(X11Changes, NoPictureShowsTwoMomentsOfTheScreen) {
  constexpr int w = 1280, h = 1024;
  struct Case {
    const char* what;
    std::vector<std::string> strobe;
    std::vector<int> bands;  // the bands of 16 rows that turn
  } cases[] = {
      {"the whole screen", {TESTPIC, "strobe", "1000"}, {}},
      {"two strips", {TESTPIC, "strobe", "1000", "strips"}, {0, 1, 2, 3, h / 16 - 4, h / 16 - 3, h / 16 - 2, h / 16 - 1}},
  };
  test::XServer server("1280x1024x24");
  for (Case& c : cases) {
    if (c.bands.empty()) {
      for (int band = 0; band < h / 16; ++band) c.bands.push_back(band);
    }
    test::Background strobe(c.strobe, {server.env()});
    strobe.readLine();
    test::RunOptions options;
    options.env = {server.env()};
    options.steps = {test::closeWhen(test::unitsAtLeast(120))};
    auto r = test::run({SCRNPIPE, "60", "1280"}, options);
    EXPECT_EQ(r.err, "size 1280 1024 1280 1024\n") << c.what;
    test::TempFile file(".h264");
    test::writeFile(file.path, r.out);
    const std::string luma = test::shell("ffmpeg -v error -i '" + file.path + "' -f rawvideo -pix_fmt gray -");
    const size_t bytes = size_t(w) * h;
    ASSERT_GE(luma.size() / bytes, 100u) << c.what;
    int torn = 0;
    std::string which;
    for (size_t p = 0; p + bytes <= luma.size(); p += bytes) {
      // Each band that turns is black or white; a picture with both is torn.
      bool black = false, white = false;
      for (int band : c.bands) {
        long sum = 0;
        for (size_t i = p + size_t(band) * 16 * w; i < p + size_t(band + 1) * 16 * w; ++i) sum += uint8_t(luma[i]);
        const long mean = sum / (16 * w);
        black = black || mean < 64;
        white = white || mean > 190;
      }
      if (black && white) {
        ++torn;
        if (which.size() < 100) which += " " + std::to_string(p / bytes);
      }
    }
    EXPECT_EQ(torn, 0) << c.what << ": torn pictures of " << luma.size() / bytes << ":" << which;
  }
}

// The tool starved of processor time (it shares one with four busy loops)
// while 60 boxes are drawn one a frame: once the screen is still, the last
// picture is the screen.
TEST(X11Changes, AStarvedToolStillEndsOnTheScreen) {
  test::XServer server("1280x720x24");
  test::Background pic({TESTPIC, "solid", "90", "90", "90"}, {server.env()});
  pic.readLine();
  test::BusyCore busy;
  bool drawn = false;
  test::RunOptions options;
  options.env = {server.env()};
  options.timeout = 60s;
  options.steps = {
      {test::when("the first unit, then 60 boxes drawn", [&](const test::Run& r) {
         if (test::accessUnits(r.out).count < 1) return false;
         pic.send("boxes 60");
         while (pic.readLine() != "drawn") {
         }
         drawn = true;
         return true;
       })},
      // A starved tool (under a sanitizer above all) may be quiet for
      // seconds while it still codes: the last picture is looked at after
      // each quiet spell until it is the screen; a stale one stays stale
      // until the run's deadline.
      test::closeWhen(test::settled(
          options,
          [&](const test::Run& r) {
            return drawn && test::compareRgb(test::lastPictureRgb(r.out, 1280, 720),
                                             test::screenRgb(server.display, 0, 0, 1280, 720, true), 1280, 720)
                                    .staleBlocks == 0;
          },
          2s)),
  };
  auto r = test::run(busy.pinned({SCRNPIPE, "60", "1280"}), options);
  EXPECT_EQ(r.err, "size 1280 720 1280 720\n");
  test::expectSamePicture(test::compareRgb(test::lastPictureRgb(r.out, 1280, 720),
                                           test::screenRgb(server.display, 0, 0, 1280, 720, true), 1280, 720),
                          "starved");
}

// A change on a still screen is shown by a decoder that holds two units
// back before it shows one (ffmpeg, as the README runs it live): the units
// that follow the change come within a few intervals, not with the next
// change.
TEST(X11Hosts, AChangeOnAStillScreenIsShownByADecoderThatHoldsTwoUnits) {
  using Clock = std::chrono::steady_clock;
  constexpr size_t kPicture = 640 * 480;
  test::XServer server("640x480x24");
  test::Background pic({TESTPIC, "solid", "0", "0", "0"}, {server.env()});
  pic.readLine();
  std::string decoded;
  int pictures = 0;
  Clock::time_point lastPicture = Clock::now();
  std::optional<Clock::time_point> whiteAt, changedAt;
  test::RunOptions options;
  options.env = {server.env()};
  options.onOutput = [&](const std::string& piece) {
    decoded += piece;
    while (decoded.size() >= kPicture) {
      long sum = 0;
      for (size_t i = 0; i < kPicture; i += 7) sum += uint8_t(decoded[i]);
      if (!whiteAt && sum / long(kPicture / 7 + 1) > 128) whiteAt = Clock::now();
      decoded.erase(0, kPicture);
      ++pictures;
      lastPicture = Clock::now();
    }
  };
  // The change comes once the black screen has been shown and left still
  // (however long the tool and the decoder took to start).
  options.steps = {
      {test::when("the black start picture out of ffmpeg (shown once two units follow it), then 500 ms without "
                  "another picture",
                  [&](const test::Run&) {
                    if (pictures == 0 || Clock::now() - lastPicture < 500ms) return false;
                    pic.send("white");
                    long long ns = 0;
                    EXPECT_EQ(std::sscanf(pic.readLine().c_str(), "white %lld", &ns), 1);
                    changedAt = Clock::time_point(std::chrono::nanoseconds(ns));  // testpic's clock is ours
                    return true;
                  })},
      test::closeWhen(test::when("a white picture out of ffmpeg", [&](const test::Run&) {
        return whiteAt.has_value();
      })),
  };
  auto r = test::run({"sh", "-c",
                      std::string(SCRNPIPE) +
                          " 30 640 | ffmpeg -v error -probesize 32 -analyzeduration 0 -flags low_delay -threads 1 "
                          "-f h264 -i - -f rawvideo -pix_fmt gray -"},
                     options);
  ASSERT_TRUE(changedAt.has_value());
  ASSERT_TRUE(whiteAt.has_value());
  // Three intervals at 30 a second and the decode; nothing changes after.
  EXPECT_LT(*whiteAt - *changedAt, 500ms)
      << "shown " << std::chrono::duration_cast<std::chrono::milliseconds>(*whiteAt - *changedAt).count()
      << " ms after the change";
}

// A display scaled down to fit maxW: boxes drawn all over it, then, once
// it is still, one in the last corner alone; once still again, the last
// picture is the screen scaled down. Damage there is in the screen's
// pixels, not the picture's.
TEST(X11Changes, AScaledDisplayEndsOnTheScreen) {
  using Clock = std::chrono::steady_clock;
  test::XServer server("1280x720x24");
  test::Background pic({TESTPIC, "solid", "90", "90", "90"}, {server.env()});
  pic.readLine();
  test::shell("DISPLAY=" + server.display + " xdotool mousemove 0 0");
  Clock::time_point lastOutput = Clock::now(), boxAt = Clock::time_point::max();
  test::RunOptions options;
  options.env = {server.env()};
  options.timeout = 20s;
  options.onOutput = [&](const std::string&) { lastOutput = Clock::now(); };
  auto quiet = [&] { return Clock::now() - lastOutput > 1s; };
  options.steps = {
      {test::when("the first unit, then 60 boxes drawn", [&](const test::Run& r) {
         if (test::accessUnits(r.out).count < 1) return false;
         pic.send("boxes 60");
         while (pic.readLine() != "drawn") {
         }
         return true;
       })},
      {test::when("a second without output, then a box in the last corner", [&](const test::Run&) {
         if (!quiet()) return false;
         pic.send("box 1200 650");
         while (pic.readLine() != "done box 1200 650") {
         }
         boxAt = Clock::now();
         return true;
       })},
      test::closeWhen(test::when("a second without output after the box", [&](const test::Run&) {
        return Clock::now() - boxAt > 1s && quiet();
      })),
  };
  auto r = test::run({SCRNPIPE, "30", "640"}, options);
  EXPECT_EQ(r.err, "size 1280 720 640 360\n");
  const std::string screen =
      test::shell("ffmpeg -v error -f x11grab -draw_mouse 0 -video_size 1280x720 -i " + server.display +
                  " -frames:v 1 -vf scale=640:360:flags=area -f rawvideo -pix_fmt rgb24 -");
  // Two scalers differ at the boxes' edges by a few levels; a box missing
  // or stale is off by tens over a block.
  test::PictureMatch m = test::compareRgb(test::lastPictureRgb(r.out, 640, 360), screen, 640, 360, 16);
  EXPECT_EQ(m.staleBlocks, 0) << "blocks unlike the screen at" << m.where;
}

// A screen that changes size ends the stream, and the restart reports and
// captures the new size (Xephyr, which can be resized, inside Xvfb).
TEST(X11ScreenSize, AResizedScreenRestartsWithItsNewSize) {
  test::XServer outer("1280x800x24");
  test::Background nested({"Xephyr", "-displayfd", "1", "-resizeable", "-screen", "800x600", "-nolisten", "tcp"},
                          {outer.env()});
  std::string display = ":" + nested.readLine();
  ASSERT_NE(display, ":");
  test::RunOptions options;
  options.env = {"DISPLAY=" + display};
  options.steps = {{[&](const test::Run& r) {
                     if (test::accessUnits(r.out).count < 2) return false;
                     test::shell("DISPLAY=" + display + " xrandr -s 640x480 2>/dev/null");
                     return true;
                   }},
                   test::closeWhen(test::errHas("size 640 480"))};
  auto r = test::run({SCRNPIPE, "30"}, options);
  EXPECT_EQ(r.err, "size 800 600 800 600\nwarn stopped the screen changed size to 640x480\nsize 640 480 640 480\n");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
