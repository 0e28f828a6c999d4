#pragma once
// 420v pictures of one size, handed out and taken back: a capture stream has
// at most `depth` pictures out at once, and makes none per frame.

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/media.h"

namespace sp::capture {

class PicturePool : public std::enable_shared_from_this<PicturePool> {
 public:
  PicturePool(int depth, int32_t w, int32_t h) {
    for (int i = 0; i < std::max(depth, 1); ++i) {
      free_.push_back(std::make_unique<media::PixelBuffer>(media::PixelBuffer::make420v(w, h)));
    }
  }
  // A free picture, or none when every one is still held downstream. It
  // comes back here when the last holder lets go.
  std::shared_ptr<media::PixelBuffer> take() {
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.empty()) return nullptr;
    media::PixelBuffer* p = free_.back().release();
    free_.pop_back();
    return std::shared_ptr<media::PixelBuffer>(p, [pool = shared_from_this()](media::PixelBuffer* b) {
      std::lock_guard<std::mutex> lock(pool->mu_);
      pool->free_.emplace_back(b);
    });
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<media::PixelBuffer>> free_;
};

}  // namespace sp::capture
