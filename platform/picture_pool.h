#pragma once
// 420v pictures of one size, handed out and taken back: a capture stream has
// at most `depth` pictures out at once, and makes none per frame once it
// has them. A picture taken holds what the stream showed last, so that a
// change is written into it alone.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/media.h"

namespace sp::capture {

// Rows of a picture, [top, bottom).
struct Rows {
  int32_t top = 0, bottom = 0;
  friend bool operator==(const Rows&, const Rows&) = default;
};
// Sorted, apart from each other, each starting and ending on an even row
// (4:2:0 chroma covers two rows) or the picture's last.
using RowSet = std::vector<Rows>;

// The rows `region` touches in a picture `height` rows tall.
RowSet rowsOf(const media::Region& region, int32_t height);

// `region` less what lies outside a picture of w x h.
media::Region clip(const media::Region& region, int32_t w, int32_t h);
// `rect` less what lies outside a picture of w x h; none when nothing is left.
std::optional<media::PixelRect> clip(const media::PixelRect& rect, int32_t w, int32_t h);

class PicturePool : public std::enable_shared_from_this<PicturePool> {
 public:
  PicturePool(int depth, int32_t w, int32_t h);

  // A free picture, or none when every one is still held downstream. It
  // holds the picture published last everywhere outside `changing` (what
  // the caller writes next); with nothing published yet, it holds nothing
  // in particular. It comes back here when the last holder lets go.
  std::shared_ptr<media::PixelBuffer> take(const RowSet& changing);

  // `picture`, taken from here, is now what the stream shows: it differs
  // from the picture published before in `changed` alone.
  void publish(const std::shared_ptr<media::PixelBuffer>& picture, const RowSet& changed);

  int32_t height() const { return h_; }

 private:
  struct Slot {
    std::unique_ptr<media::PixelBuffer> picture;
    uint64_t version = 0;  // the publication its content matches; 0: none
  };
  static void give(const std::weak_ptr<PicturePool>& pool, media::PixelBuffer* picture);

  const size_t depth_;
  const int32_t w_, h_;
  std::mutex mu_;
  std::vector<Slot> free_;
  std::vector<std::pair<const media::PixelBuffer*, uint64_t>> out_;  // pictures held downstream
  size_t made_ = 0;
  uint64_t published_ = 0;
  std::shared_ptr<media::PixelBuffer> latest_;  // the picture published last
  std::deque<std::pair<uint64_t, RowSet>> history_;  // what each recent publication changed
};

}  // namespace sp::capture
