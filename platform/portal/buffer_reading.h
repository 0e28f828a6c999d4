#pragma once
// What a producer's buffer holds and where: its pixel layout, its bytes for
// as long as they are read, what it says changed, how it was turned, and
// the part of it that is the picture, checked against the buffer's bounds.

#include <spa/buffer/buffer.h>
#include <spa/param/video/raw.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/media.h"
#include "platform/picture.h"

namespace sp::portal {

// The pixel layouts taken: 4 bytes a pixel, blue first or red first.
bool blueFirst(spa_video_format f);
bool redFirst(spa_video_format f);

// A buffer's pixels for as long as they are read. Shared memory (MemFd) is
// mapped only then, so that only the buffer being read counts in this
// process, not every one the producer cycles through (PipeWire's own
// mapping would keep them all, locked); memory PipeWire already mapped
// is read where it is.
class Reading {
 public:
  explicit Reading(const spa_data& d);
  ~Reading();
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;
  uint8_t* bytes() const { return bytes_; }  // none when it cannot be read

 private:
  void* map_ = nullptr;
  size_t length_ = 0;
  uint8_t* bytes_ = nullptr;
};

// What changed in `buffer` since the one before, by its damage meta: every
// valid rectangle until the first empty one; everything without the meta.
media::Region damageOf(const spa_buffer& buffer);

// The turn a producer's transform meta (enum spa_meta_videotransform_value)
// says it applied; none for a value it does not define.
capture::Turn turnOfTransform(uint32_t transform);
// How the producer turned `buffer`, by its transform meta.
capture::Turn turnOf(const spa_buffer& buffer);

// Where the picture lies in the first data of a buffer of the negotiated
// width x height: its first byte (from the mapping's start), its stride and
// size, and whether the buffer carries a crop meta (valid or not).
struct Placement {
  size_t first = 0;
  size_t stride = 0;
  int width = 0, height = 0;
  bool cropMeta = false;
};
// None when the buffer holds no picture: no data, an empty or corrupted
// chunk, or rows that do not all lie inside the chunk and its mapping.
std::optional<Placement> placementOf(const spa_buffer& buffer, uint32_t width, uint32_t height);

}  // namespace sp::portal
