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
  bool highProfile = false;           // High profile's tools (the 8x8 transform); without, Constrained Baseline
  bool allowFrameReordering = false;  // B-frames and reordering
  int64_t maxKeyFrameInterval = 120;  // frames between key frames, at most
  int64_t averageBitRate = 6000000;   // bits per second
  int64_t expectedFrameRate = 60;     // frames per second
};

// How one picture is to be coded.
struct FrameOptions {
  bool forceKeyFrame = false;  // as an IDR picture
  // The picture handed over last, again, to be coded finer than it was so
  // far where the session can still add to it.
  bool refine = false;
  // With `refine`: the picture goes again only to complete the unit before
  // it for the host, coded as unchanged everywhere.
  bool repeat = false;
  // Where the picture differs from the one handed over before it: what lies
  // outside may be coded as unchanged.
  media::Region changed;
};

// What became of one picture: status 0 and a sample for a compressed frame,
// status 0 and no sample for one dropped for a later picture that carries
// its changes, anything else a frame lost; and whether refining the picture
// would still add to it.
struct FrameOutput {
  int32_t status = 0;
  const media::CompressedSample* sample = nullptr;
  bool refinable = false;
};
using OutputHandler = std::function<void(const FrameOutput& output)>;

class Session {
 public:
  // Destroying the session drops frames not yet compressed; no output call
  // runs after the destructor has returned.
  virtual ~Session() = default;
  // Hands one picture over and returns without waiting. The output comes
  // back through `handler`, in submission order.
  virtual void encodeFrame(std::shared_ptr<const media::PixelBuffer> image, media::Time pts, media::Time duration,
                           FrameOptions options, OutputHandler handler) = 0;
};

// Makes a session, or none when it cannot be made.
using SessionFactory = std::function<std::unique_ptr<Session>(const SessionConfig&)>;

}  // namespace sp::h264
