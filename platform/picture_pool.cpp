/*
 * Recycles a stream's 420v pictures, so that a change costs copying only the rows a picture has
 * missed. take picks a free picture, or makes one while fewer than the depth exist, and brings it
 * up to date from the picture published last. The caller writes the changing rows and hands it to
 * publish, which numbers the publication and records its rows. When the last holder lets go, give
 * puts the picture back with its number. The mutex guards the lists, the counters and the latest
 * picture, while pixels are copied outside it.
 */
#include "platform/picture_pool.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace sp::capture {

namespace {

// How many publications back a free picture can be brought up to date by
// the rows they changed; an older one is copied whole.
constexpr size_t kHistory = 32;

// Ranges that touch are joined as well as those that overlap, and empty ones are dropped: [4,8)
// and [0,4) become [0,8).
RowSet merged(RowSet rows) {
  std::sort(rows.begin(), rows.end(), [](const Rows& a, const Rows& b) { return a.top < b.top; });
  RowSet out;
  for (const Rows& r : rows) {
    if (r.top >= r.bottom) continue;
    if (!out.empty() && r.top <= out.back().bottom) {
      out.back().bottom = std::max(out.back().bottom, r.bottom);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

// `rows` less `minus`, both sorted and apart.
RowSet without(const RowSet& rows, const RowSet& minus) {
  RowSet out;
  size_t m = 0;
  // Each cut moves r.top on: [0,100) less [40,60) puts out [0,40), then r.top is 60 and [60,100)
  // is left.
  for (Rows r : rows) {
    while (m < minus.size() && minus[m].bottom <= r.top) ++m;
    for (size_t k = m; k < minus.size() && minus[k].top < r.bottom; ++k) {
      if (minus[k].top > r.top) out.push_back({r.top, minus[k].top});
      r.top = std::max(r.top, minus[k].bottom);
    }
    if (r.top < r.bottom) out.push_back(r);
  }
  return out;
}

void copyRows(const media::PixelBuffer& from, media::PixelBuffer& to, const RowSet& rows) {
  const size_t lumaRow = size_t(to.width), chromaRow = size_t((to.width + 1) / 2) * 2;
  for (const Rows& r : rows) {
    for (int32_t y = r.top; y < r.bottom; ++y) {
      std::memcpy(to.planes[0] + size_t(y) * size_t(to.strides[0]), from.planes[0] + size_t(y) * size_t(from.strides[0]),
                  lumaRow);
    }
    // An odd bottom rounds up to keep its chroma row: rows [2,7) take chroma rows 1 to 3.
    for (int32_t y = r.top / 2; y < (r.bottom + 1) / 2; ++y) {
      std::memcpy(to.planes[1] + size_t(y) * size_t(to.strides[1]), from.planes[1] + size_t(y) * size_t(from.strides[1]),
                  chromaRow);
    }
  }
}

}  // namespace

RowSet rowsOf(const media::Region& region, int32_t height) {
  if (region.all) return height > 0 ? RowSet{{0, height}} : RowSet{};
  RowSet rows;
  for (const media::PixelRect& r : region.rects) {
    if (r.width <= 0 || r.height <= 0) continue;
    // The sum is made in 64 bits, because y plus height may not fit in 32.
    const int64_t top = std::max<int64_t>(0, r.y), bottom = std::min<int64_t>(height, int64_t(r.y) + r.height);
    if (top >= bottom) continue;
    // Widened to even rows: y 3 and height 4 give [3,7), stored as [2,8), or as [2,7) when the
    // picture is 7 rows tall.
    rows.push_back({int32_t(top & ~int64_t(1)), int32_t(std::min<int64_t>(height, (bottom + 1) & ~int64_t(1)))});
  }
  return merged(std::move(rows));
}

std::optional<media::PixelRect> clip(const media::PixelRect& r, int32_t w, int32_t h) {
  const int64_t left = std::max<int64_t>(0, r.x), top = std::max<int64_t>(0, r.y);
  const int64_t right = std::min<int64_t>(w, int64_t(r.x) + r.width);
  const int64_t bottom = std::min<int64_t>(h, int64_t(r.y) + r.height);
  if (left >= right || top >= bottom) return std::nullopt;
  return media::PixelRect{int32_t(left), int32_t(top), int32_t(right - left), int32_t(bottom - top)};
}

media::Region clip(const media::Region& region, int32_t w, int32_t h) {
  if (region.all) return region;
  media::Region out = media::Region::none();
  for (const media::PixelRect& r : region.rects) {
    if (auto in = clip(r, w, h)) out.rects.push_back(*in);
  }
  return out;
}

// No picture is allocated yet. The pool must be owned by a shared_ptr: without one weak_from_this
// is empty, and give would free the pictures instead of keeping them.
PicturePool::PicturePool(int depth, int32_t w, int32_t h) : depth_(size_t(std::max(depth, 1))), w_(w), h_(h) {}

// The deleter of the pictures handed out. When the pool is gone, `owned` frees the picture. One
// that was never published goes back with version 0, so take will not rely on its content.
void PicturePool::give(const std::weak_ptr<PicturePool>& weak, media::PixelBuffer* picture) {
  std::unique_ptr<media::PixelBuffer> owned(picture);
  auto pool = weak.lock();
  if (!pool) return;
  std::lock_guard<std::mutex> lock(pool->mu_);
  auto it = std::find_if(pool->out_.begin(), pool->out_.end(), [&](const auto& o) { return o.first == picture; });
  uint64_t version = 0;
  if (it != pool->out_.end()) {
    version = it->second;
    pool->out_.erase(it);
  }
  pool->free_.push_back({std::move(owned), version});
}

std::shared_ptr<media::PixelBuffer> PicturePool::take(const RowSet& changing) {
  Slot slot;
  std::shared_ptr<media::PixelBuffer> from;
  RowSet stale;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!free_.empty()) {
      // The freshest free picture has the least to catch up on.
      auto best = std::max_element(free_.begin(), free_.end(),
                                   [](const Slot& a, const Slot& b) { return a.version < b.version; });
      slot = std::move(*best);
      free_.erase(best);
    } else if (made_ < depth_) {
      slot.picture = std::make_unique<media::PixelBuffer>(media::PixelBuffer::make420v(w_, h_));
      ++made_;
    } else {
      return nullptr;
    }
    if (latest_ && slot.version != published_) {
      from = latest_;
      // The history must reach back to the publication right after the slot's: with 40 published,
      // entries 9 to 40 remain, so version 8 catches up by rows and version 7 is copied whole.
      const bool known = slot.version > 0 && !history_.empty() && history_.front().first <= slot.version + 1;
      if (known) {
        for (const auto& [version, rows] : history_) {
          if (version > slot.version) stale.insert(stale.end(), rows.begin(), rows.end());
        }
        stale = merged(std::move(stale));
      } else {
        stale = {{0, h_}};
      }
    }
    // Until it is published its content is known to nobody.
    out_.push_back({slot.picture.get(), 0});
  }
  // `from` keeps the source out of the free list while it is read without the lock. Rows in
  // `changing` may stay stale, so the caller must write all of them.
  if (from) copyRows(*from, *slot.picture, without(stale, changing));
  return std::shared_ptr<media::PixelBuffer>(slot.picture.release(), [weak = weak_from_this()](media::PixelBuffer* p) {
    give(weak, p);
  });
}

void PicturePool::publish(const std::shared_ptr<media::PixelBuffer>& picture, const RowSet& changed) {
  std::shared_ptr<media::PixelBuffer> before;  // let go of outside the lock: it may come back here
  std::lock_guard<std::mutex> lock(mu_);
  ++published_;
  auto it = std::find_if(out_.begin(), out_.end(), [&](const auto& o) { return o.first == picture.get(); });
  if (it != out_.end()) it->second = published_;
  history_.emplace_back(published_, changed);
  while (history_.size() > kHistory) history_.pop_front();
  before = std::exchange(latest_, picture);
}

}  // namespace sp::capture
