#pragma once
// One H.264 compression session with the tool's fixed real-time settings.

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/compression.h"
#include "platform/media.h"

namespace sp::video {

// Where access units go: standard output, set once at start-up.
inline int out = STDOUT_FILENO;

class Encoder {
 public:
  // A session of w × h pixels at `fps` frames per second, or none when it
  // cannot be made (a size that is not positive or beyond 32 bits included).
  static std::shared_ptr<Encoder> make(int64_t w, int64_t h, int64_t fps, const h264::SessionFactory& factory);

  // Submits one picture; the next picture after a key-frame request is forced
  // to be a key frame. Returns without waiting for the compressed result.
  void encode(std::shared_ptr<const media::PixelBuffer> image, media::Time pts);

  // Writes one compressed sample to `out` as one Annex-B access unit.
  static void write(const media::CompressedSample& sample);

  // The settings a session is made with.
  static h264::SessionConfig config(int32_t w, int32_t h, int64_t fps);

  int32_t w() const { return w_; }
  int32_t h() const { return h_; }

  // Set by a "k" line; taken by the next encode. Starts set, so the first
  // picture of every encoder is a key frame.
  std::atomic<bool> forceKey{true};

  Encoder(std::unique_ptr<h264::Session> session, int32_t w, int32_t h)
      : session_(std::move(session)), w_(w), h_(h) {}

 private:
  std::unique_ptr<h264::Session> session_;
  int32_t w_;
  int32_t h_;
};

}  // namespace sp::video
