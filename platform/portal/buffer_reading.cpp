/*
 * Reads what a producer's spa_buffer says about itself and turns it into plain values: damage,
 * turn, and the place of the picture. Reading gives the address of the bytes, and placementOf
 * gives the offset of the first pixel from that address, so the two are used together. Metas are
 * optional, and each missing one has a fallback: whole damage, no turn, or the full negotiated
 * size.
 */
#include "platform/portal/buffer_reading.h"

#include <spa/buffer/meta.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace sp::portal {

bool blueFirst(spa_video_format f) { return f == SPA_VIDEO_FORMAT_BGRx || f == SPA_VIDEO_FORMAT_BGRA; }
bool redFirst(spa_video_format f) { return f == SPA_VIDEO_FORMAT_RGBx || f == SPA_VIDEO_FORMAT_RGBA; }

Reading::Reading(const spa_data& d) {
  if (d.data) {
    bytes_ = static_cast<uint8_t*>(d.data);
    return;
  }
  if (d.type != SPA_DATA_MemFd || d.fd < 0 || d.maxsize == 0) return;
  // mmap takes only offsets that are multiples of the page size, so the mapping starts at the page
  // before and bytes_ skips the difference. With 4096-byte pages, a mapoffset of 5000 maps from
  // 4096 and skips 904.
  const uint32_t skip = d.mapoffset % uint32_t(sysconf(_SC_PAGESIZE));
  length_ = size_t(d.maxsize) + skip;
  void* m = mmap(nullptr, length_, PROT_READ, MAP_SHARED, int(d.fd), off_t(d.mapoffset - skip));
  if (m == MAP_FAILED) return;
  map_ = m;
  bytes_ = static_cast<uint8_t*>(m) + skip;
}

Reading::~Reading() {
  // Only a mapping made here is undone; memory PipeWire mapped leaves map_ null.
  if (map_) munmap(map_, length_);
}

media::Region damageOf(const spa_buffer& buffer) {
  const spa_meta* meta = spa_buffer_find_meta(&buffer, SPA_META_VideoDamage);
  if (!meta || !spa_meta_first(meta)) return media::Region::whole();
  media::Region region = media::Region::none();
  spa_meta_region* r;
  spa_meta_for_each(r, meta) {
    if (!spa_meta_region_is_valid(r)) break;
    region.rects.push_back({r->region.position.x, r->region.position.y, int32_t(std::min<uint32_t>(r->region.size.width, INT32_MAX)),
                            int32_t(std::min<uint32_t>(r->region.size.height, INT32_MAX))});
  }
  // A meta that names no rectangle is one the producer did not fill.
  return region.rects.empty() ? media::Region::whole() : region;
}

capture::Turn turnOfTransform(uint32_t transform) {
  if (transform > SPA_META_TRANSFORMATION_Flipped270) return {};
  // Values 0 to 3 are plain quarter turns and 4 to 7 the same after a mirror: 6 gives two
  // quarters, mirrored.
  return {int(transform % 4), transform >= SPA_META_TRANSFORMATION_Flipped};
}

capture::Turn turnOf(const spa_buffer& buffer) {
  auto* t = static_cast<const spa_meta_videotransform*>(
      spa_buffer_find_meta_data(&buffer, SPA_META_VideoTransform, sizeof(spa_meta_videotransform)));
  return t ? turnOfTransform(t->transform) : capture::Turn{};
}

std::optional<Placement> placementOf(const spa_buffer& buffer, uint32_t width, uint32_t height) {
  if (buffer.n_datas < 1) return std::nullopt;
  const spa_data& d = buffer.datas[0];
  // An empty or corrupted chunk holds no picture.
  if (!d.chunk || d.chunk->size == 0 || (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) return std::nullopt;
  int x = 0, y = 0, w = int(width), h = int(height);
  // A chunk without a positive stride is read as packed rows of the full width, before any crop
  // narrows it.
  const size_t stride = d.chunk->stride > 0 ? size_t(d.chunk->stride) : size_t(w) * 4;
  // The part of the buffer that holds the picture, where the producer says.
  auto* crop = static_cast<const spa_meta_region*>(
      spa_buffer_find_meta_data(&buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)));
  if (crop && spa_meta_region_is_valid(crop)) {
    x = std::clamp(crop->region.position.x, 0, w - 1);
    y = std::clamp(crop->region.position.y, 0, h - 1);
    w = int(std::min<uint32_t>(crop->region.size.width, uint32_t(w - x)));
    h = int(std::min<uint32_t>(crop->region.size.height, uint32_t(h - y)));
  }
  const size_t row = size_t(w) * 4;
  // Every row must lie inside the chunk's bytes, and those inside the mapping.
  const size_t begin = d.chunk->offset, end = std::min<size_t>(d.maxsize, size_t(d.chunk->offset) + d.chunk->size);
  const size_t first = begin + size_t(y) * stride + size_t(x) * 4;
  // The order matters: first > end is ruled out before the unsigned subtraction, which would wrap.
  // The last row needs only its own pixels, not a full stride: 100 x 10 pixels at stride 512 need
  // 9 * 512 + 400 = 5008 bytes from first.
  if (stride < row || first > end || end - first < row || (end - first - row) / stride < size_t(h - 1)) {
    return std::nullopt;
  }
  return Placement{first, stride, w, h, crop != nullptr};
}

}  // namespace sp::portal
