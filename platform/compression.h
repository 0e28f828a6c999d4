#pragma once
// An H.264 compression session: pictures in, compressed samples out on a
// thread of the session.

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/media.h"

namespace sp::h264 {

struct SessionConfig {
  int32_t width = 0;                  // pixels
  int32_t height = 0;                 // pixels
  bool realTime = true;               // compress as frames come, never ahead of them
  bool lowLatencyRateControl = true;  // rate control without look-ahead
  bool highProfile = true;            // signal High profile in the sequence parameter set
  bool allowFrameReordering = false;  // B-frames and reordering
  int64_t maxKeyFrameInterval = 120;  // frames between key frames, at most
  int64_t averageBitRate = 6000000;   // bits per second
  int64_t expectedFrameRate = 60;     // frames per second
};

// status 0 and a sample: one compressed frame; anything else: a frame lost.
using OutputHandler = std::function<void(int32_t status, const media::CompressedSample* sample)>;

class Session {
 public:
  // Destroying the session drops frames not yet compressed; no output call
  // runs after the destructor has returned.
  virtual ~Session() = default;
  // Hands one picture over and returns without waiting; a forced frame is an
  // IDR picture. The same picture handed over again right after itself asks
  // for refinement: the session may spend bits on what its last coding of
  // that picture lost. The output comes back through `handler`, in
  // submission order.
  virtual void encodeFrame(std::shared_ptr<const media::PixelBuffer> image, media::Time pts, media::Time duration,
                           bool forceKeyFrame, OutputHandler handler) = 0;
};

// Makes a session, or none when it cannot be made.
using SessionFactory = std::function<std::unique_ptr<Session>(const SessionConfig&)>;

}  // namespace sp::h264
