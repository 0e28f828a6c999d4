// What a cast's node says of its pictures, and the scale that gives.

#include <gtest/gtest.h>
#include <spa/param/format.h>
#include <spa/param/video/format.h>
#include <spa/pod/builder.h>

#include <optional>
#include <vector>

#include "platform/portal/node_offer.h"

using namespace sp::portal;

namespace {

// An EnumFormat param as producers write them, its size as `size` builds it
// (none: no size said).
template <typename SizeProp>
std::vector<uint8_t> format(SizeProp size) {
  std::vector<uint8_t> room(1024);
  spa_pod_builder b = SPA_POD_BUILDER_INIT(room.data(), uint32_t(room.size()));
  spa_pod_frame f;
  spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                      SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), 0);
  size(b);
  spa_pod_builder_pop(&b, &f);
  return room;
}

const spa_pod* pod(const std::vector<uint8_t>& room) { return reinterpret_cast<const spa_pod*>(room.data()); }

}  // namespace

TEST(NodeOffer, TheSizeOfAFormatIsItsFixedOrPreferredOne) {
  spa_rectangle big = SPA_RECTANGLE(2560, 1440), least = SPA_RECTANGLE(1, 1), most = SPA_RECTANGLE(8192, 8192);
  spa_rectangle zero = SPA_RECTANGLE(0, 0);
  struct Case {
    const char* what;
    std::vector<uint8_t> param;
    std::optional<PixelSize> size;
  } cases[] = {
      {"fixed", format([&](spa_pod_builder& b) {
         spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&big), 0);
       }),
       PixelSize{2560, 1440}},
      {"a range, its default first", format([&](spa_pod_builder& b) {
         spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&big, &least, &most), 0);
       }),
       PixelSize{2560, 1440}},
      {"no size", format([](spa_pod_builder&) {}), std::nullopt},
      {"a size of nothing", format([&](spa_pod_builder& b) {
         spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&zero), 0);
       }),
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto size = offeredSize(pod(c.param));
    ASSERT_EQ(size.has_value(), c.size.has_value()) << c.what;
    if (size) {
      EXPECT_EQ(size->width, c.size->width) << c.what;
      EXPECT_EQ(size->height, c.size->height) << c.what;
    }
  }
  // Not an object at all.
  std::vector<uint8_t> room(64);
  spa_pod_builder b = SPA_POD_BUILDER_INIT(room.data(), uint32_t(room.size()));
  spa_pod_builder_int(&b, 7);
  EXPECT_FALSE(offeredSize(pod(room)));
  EXPECT_FALSE(offeredSize(nullptr));
}

TEST(NodeOffer, PixelsAPointAreTheNodesPicturesOverThePortalsSize) {
  struct Case {
    std::optional<PixelSize> pixels;
    int64_t pointsW, pointsH;
    float scale;
  } cases[] = {
      {PixelSize{2560, 1440}, 1280, 720, 2.0f},  // GNOME at 2x: the portal gives its logical size
      {PixelSize{1280, 720}, 1280, 720, 1.0f},   // the wlroots backend gives the pixels
      {PixelSize{1440, 2560}, 1280, 720, 2.0f},  // pictures the other way round from the monitor
      {PixelSize{2560, 1440}, 720, 1280, 2.0f},
      {PixelSize{1920, 1080}, 1280, 720, 1.5f},
      {std::nullopt, 1280, 720, 1.0f},  // the node did not say
      {PixelSize{2560, 1440}, 0, 0, 1.0f},  // the portal did not say
  };
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(pixelsPerPoint(c.pixels, c.pointsW, c.pointsH), c.scale)
        << (c.pixels ? c.pixels->width : -1) << "x" << (c.pixels ? c.pixels->height : -1) << " over " << c.pointsW
        << "x" << c.pointsH;
  }
}

// A portal that gives no size (KDE's, for some streams) leaves the stream
// sized by the node's pictures, a pixel a point; a portal's own size stands.
TEST(NodeOffer, APortalWithoutASizeTakesTheNodesPixelsAsItsPoints) {
  struct Case {
    std::optional<PixelSize> pixels;
    int64_t pointsW, pointsH;
    int64_t w, h;
  } cases[] = {
      {PixelSize{1920, 1080}, 0, 0, 1920, 1080},
      {PixelSize{800, 600}, 0, 600, 800, 600},
      {std::nullopt, 0, 0, 0, 0},  // nothing says: no picture, as before
      {PixelSize{2560, 1440}, 1280, 720, 1280, 720},
  };
  for (const auto& c : cases) {
    const PixelSize p = pointsOf(c.pixels, c.pointsW, c.pointsH);
    EXPECT_EQ(p.width, c.w) << c.pointsW << "x" << c.pointsH;
    EXPECT_EQ(p.height, c.h) << c.pointsW << "x" << c.pointsH;
    // And its pictures keep every pixel the node has.
    EXPECT_FLOAT_EQ(float(p.width) * pixelsPerPoint(c.pixels, c.pointsW, c.pointsH),
                    float(c.pixels ? c.pixels->width : 0));
  }
}
