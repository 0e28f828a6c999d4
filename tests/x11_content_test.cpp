// What the X11 listing reads from the server's own settings, without a server.

#include <gtest/gtest.h>

#include "platform/x11/content.h"

using namespace sp;

namespace {

TEST(X11Resources, TheDesktopsScaleIsItsWholeDpiOver96) {
  struct Case {
    const char* resources;
    int scale;
  };
  const Case cases[] = {
      {"", 1},
      {"Xft.dpi:\t96\n", 1},
      {"Xft.dpi:\t144\n", 1},  // 1.5x: no whole scale
      {"Xft.dpi:\t192\n", 2},
      {"Xft.dpi: 240", 2},     // 2x with larger text, no line feed at the end
      {"Xft.dpi:\t288\n", 3},
      {"Xcursor.size:\t48\nXft.antialias:\t1\nXft.dpi:\t192\nXft.hinting:\t1\n", 2},
      {"Xft.dpix:\t192\n", 1},  // another resource
      {"xterm*Xft.dpi:\t192\n", 1},
      {"Xft.dpi:\n", 1},
      {"Xft.dpi:\tlarge\n", 1},
      {"Xft.dpi:\t0\n", 1},
      {"Xft.dpi:\t99999999999999999999\n", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(x11::scaleOfResources(c.resources), c.scale) << '"' << c.resources << '"';
}

}  // namespace
