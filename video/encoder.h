#pragma once
// One H.264 compression session with the tool's fixed real-time settings.

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/compression.h"
#include "platform/media.h"
#include "video/annexb.h"

namespace sp::video {

class Encoder {
 public:
  // A session of w × h pixels at `fps` frames per second whose output goes to
  // `out`, or none when it cannot be made (a size that is not positive or
  // beyond 32 bits included). `out` must outlive the session.
  static std::shared_ptr<Encoder> make(int64_t w, int64_t h, int64_t fps, const h264::SessionFactory& factory,
                                       const AnnexBWriter& out);

  // Submits one picture; the next picture after a key-frame request is forced
  // to be a key frame. Returns without waiting for the compressed result.
  void encode(std::shared_ptr<const media::PixelBuffer> image, media::Time pts);

  // The settings a session is made with.
  static h264::SessionConfig config(int32_t w, int32_t h, int64_t fps);

  int32_t w() const { return w_; }
  int32_t h() const { return h_; }

  // Set by a "k" line; taken by the next encode. Starts set, so the first
  // picture of every encoder is a key frame.
  std::atomic<bool> forceKey{true};

  Encoder(std::unique_ptr<h264::Session> session, int32_t w, int32_t h, const AnnexBWriter& out)
      : session_(std::move(session)), w_(w), h_(h), out_(&out) {}

 private:
  std::unique_ptr<h264::Session> session_;
  int32_t w_;
  int32_t h_;
  const AnnexBWriter* out_;
};

}  // namespace sp::video
