#include "platform/portal/stream_params.h"

#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/format.h>
#include <spa/param/param.h>
#include <spa/param/video/format.h>

namespace sp::portal {

namespace {

// A meta of `type` and `size` bytes asked of the producer.
const spa_pod* metaAsked(spa_pod_builder& b, spa_meta_type type, size_t size) {
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,  //
      SPA_PARAM_META_type, SPA_POD_Id(type), SPA_PARAM_META_size, SPA_POD_Int(int(size))));
}

constexpr int kDamageRegions = 16;

// Buffers asked of the producer: as few as keep it drawing while one is
// read, the newest kept and one on its way back (a producer may offer 16 of
// 8 MiB). The count is the producer's preference, held within both ranges.
constexpr int kFewestBuffers = 3;
constexpr int kMostBuffers = 4;

}  // namespace

const spa_pod* formatsOffered(spa_pod_builder& b, int fps) {
  spa_rectangle size = SPA_RECTANGLE(1920, 1080), least = SPA_RECTANGLE(1, 1), most = SPA_RECTANGLE(16384, 16384);
  spa_fraction rate = SPA_FRACTION(uint32_t(fps), 1), slowest = SPA_FRACTION(0, 1), fastest = SPA_FRACTION(1000, 1);
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat,                                    //
      SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),                              //
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),                          //
      SPA_FORMAT_VIDEO_format,                                                             //
      SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &least, &most),  //
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &slowest, &fastest)));
}

void buffersAsked(spa_pod_builder& b, const spa_pod* params[kBufferParams]) {
  // Buffers in memory this process can map, with their times, the part of
  // them that holds the picture, and how the picture was turned.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,  //
      SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(kMostBuffers, kFewestBuffers, kMostBuffers),
      SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
  params[1] = metaAsked(b, SPA_META_Header, sizeof(spa_meta_header));
  params[2] = metaAsked(b, SPA_META_VideoCrop, sizeof(spa_meta_region));
  params[3] = metaAsked(b, SPA_META_VideoTransform, sizeof(spa_meta_videotransform));
  // What changed since the last buffer, as up to kDamageRegions
  // rectangles, where the producer tells.
  params[4] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,  //
      SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage), SPA_PARAM_META_size,
      SPA_POD_CHOICE_RANGE_Int(int(sizeof(spa_meta_region) * kDamageRegions), int(sizeof(spa_meta_region)),
                               int(sizeof(spa_meta_region) * kDamageRegions))));
}

}  // namespace sp::portal
