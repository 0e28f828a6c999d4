#include "video/encoder.h"

#include <limits>

namespace sp::video {

h264::SessionConfig Encoder::config(int32_t w, int32_t h, int64_t fps) {
  h264::SessionConfig c;
  c.width = w;
  c.height = h;
  c.realTime = true;
  c.lowLatencyRateControl = true;
  c.highProfile = true;
  c.allowFrameReordering = false;
  c.maxKeyFrameInterval = fps * 2;
  c.averageBitRate = 6000000;
  c.expectedFrameRate = fps;
  return c;
}

std::shared_ptr<Encoder> Encoder::make(int64_t w, int64_t h, int64_t fps, const h264::SessionFactory& factory,
                                       const AnnexBWriter& out) {
  constexpr int64_t max32 = std::numeric_limits<int32_t>::max();
  if (w <= 0 || h <= 0 || w > max32 || h > max32) return nullptr;
  auto session = factory(config(int32_t(w), int32_t(h), fps));
  if (!session) return nullptr;
  return std::make_shared<Encoder>(std::move(session), int32_t(w), int32_t(h), out);
}

void Encoder::encode(std::shared_ptr<const media::PixelBuffer> image, media::Time pts) {
  if (!session_) return;
  bool key = forceKey.exchange(false);
  session_->encodeFrame(std::move(image), pts, media::kInvalidTime, key,
                        [out = out_](int32_t status, uint32_t, const media::CompressedSample* sample) {
                          if (status == 0 && sample) out->write(*sample);
                        });
}

}  // namespace sp::video
