// scrnpipe on a private Xvfb with the project's test picture.

#include <gtest/gtest.h>

#include <thread>

#include "tests/support.h"

using namespace sp;
using namespace std::chrono_literals;

namespace {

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

struct Probe {
  int width = 0, height = 0, frames = 0;
  std::string keys;  // one 0/1 a frame
};

Probe probe(const std::string& stream) {
  test::TempFile file(".h264");
  test::writeFile(file.path, stream);
  Probe p;
  std::string info = test::shell("ffprobe -v error -select_streams v:0 -show_entries frame=width,height,key_frame "
                                 "-of csv=p=0 '" + file.path + "'");
  for (const auto& line : test::lines(info)) {
    int k, w, h;
    if (std::sscanf(line.c_str(), "%d,%d,%d", &k, &w, &h) != 3) continue;
    p.keys.push_back(char('0' + k));
    p.width = w;
    p.height = h;
    ++p.frames;
  }
  return p;
}

TEST_F(X11, DisplayStreamDecodesAtTheAnnouncedSize) {
  struct Case {
    std::string maxW;
    std::string size;
    int width, height;
  } cases[] = {
      {"1920", "size 1280 720 1920 1080", 1920, 1080},
      {"640", "size 1280 720 640 360", 640, 360},
      {"1001", "size 1280 720 1000 562", 1000, 562},
  };
  auto pic = std::make_unique<test::Background>(std::vector<std::string>{TESTPIC, "full", "30"},
                                                std::vector<std::string>{server_->env()});
  pic->readLine();
  for (const auto& c : cases) {
    test::RunOptions options;
    options.holdInput = 1500ms;
    auto r = scrnpipe({"30", c.maxW}, options);
    EXPECT_EQ(r.status, 0) << c.maxW;
    EXPECT_EQ(r.err, c.size + "\n");
    Probe p = probe(r.out);
    EXPECT_EQ(p.width, c.width) << c.maxW;
    EXPECT_EQ(p.height, c.height) << c.maxW;
    EXPECT_GE(p.frames, 10) << c.maxW;
    EXPECT_EQ(p.keys.substr(0, 1), "1");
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
    options.holdInput = 1200ms;
    auto r = scrnpipe({"30", "1920", std::to_string(id), c.cropTop}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.size + "\n");
    Probe p = probe(r.out);
    EXPECT_GE(p.frames, 5);
    EXPECT_EQ(p.width, 400);
  }
}

TEST_F(X11, AWindowThatDoesNotExist) {
  test::RunOptions options;
  options.holdInput = 10s;
  auto r = scrnpipe({"30", "1920", "123456789"}, options);
  EXPECT_EQ(r.err, "err 找不到視窗 123456789\n");
  EXPECT_EQ(r.status, 3);
}

TEST_F(X11, AWindowClosedDuringCaptureEndsTheTool) {
  uint32_t id;
  auto pic = window(320, 240, id);
  std::thread closer([&] {
    std::this_thread::sleep_for(800ms);
    pic->send("close");
  });
  test::RunOptions options;
  options.holdInput = 15s;
  auto r = scrnpipe({"30", "1920", std::to_string(id)}, options);
  closer.join();
  std::string w = std::to_string(id);
  EXPECT_EQ(r.err, "size 320 240 320 240\nwarn stopped window " + w + " was destroyed\nerr 找不到視窗 " + w + "\n");
  EXPECT_EQ(r.status, 3);
  EXPECT_GE(probe(r.out).frames, 5);
}

TEST_F(X11, AWindowResizedDuringCaptureKeepsTheConfiguredSize) {
  uint32_t id;
  auto pic = window(320, 240, id);
  std::thread resizer([&] {
    std::this_thread::sleep_for(600ms);
    pic->send("resize 500 200");
  });
  test::RunOptions options;
  options.holdInput = 1800ms;
  auto r = scrnpipe({"30", "1920", std::to_string(id)}, options);
  resizer.join();
  EXPECT_EQ(r.err, "size 320 240 320 240\n");
  EXPECT_EQ(r.status, 0);
  Probe p = probe(r.out);
  EXPECT_EQ(p.width, 320);
  EXPECT_EQ(p.height, 240);
  EXPECT_GE(p.frames, 30);
}

TEST_F(X11, KeyLineMakesTheNextAccessUnitAnIdrWithParameterSets) {
  uint32_t id;
  auto pic = window(320, 240, id);
  test::RunOptions options;
  options.timedInput = {{800ms, "k\n"}};
  options.holdInput = 1600ms;  // under the 2 s between periodic key frames
  auto r = scrnpipe({"30", "1920", std::to_string(id)}, options);
  EXPECT_EQ(r.status, 0);
  Probe p = probe(r.out);
  ASSERT_GE(p.frames, 30);
  EXPECT_EQ(std::count(p.keys.begin(), p.keys.end(), '1'), 2) << p.keys;
  // Every IDR slice comes right after delimiter, SPS and PPS.
  auto scan = test::scanAnnexB(r.out);
  int idr = 0;
  for (size_t i = 0; i < scan.types.size(); ++i) {
    if (scan.types[i] == 5 && (i == 0 || scan.types[i - 1] != 5)) {
      ++idr;
      ASSERT_GE(i, 3u);
      EXPECT_EQ(scan.types[i - 3], 9);
      EXPECT_EQ(scan.types[i - 2], 7);
      EXPECT_EQ(scan.types[i - 1], 8);
    }
  }
  EXPECT_EQ(idr, 2);
}

TEST(X11NoServer, TheContentRequestFails) {
  test::RunOptions options;
  options.env = {"DISPLAY=:9999"};
  options.holdInput = 10s;
  auto r = test::run({SCRNPIPE}, options);
  EXPECT_EQ(r.err, "err cannot reach an X server (DISPLAY=:9999)\n");
  EXPECT_EQ(r.status, 4);
}

}  // namespace
