#pragma once
// Captured pixels and their conversion into the 420v pictures a stream
// delivers: what every screen backend shares.

#include <cstdint>
#include <vector>

#include "platform/media.h"

namespace sp::capture {

// A rectangle of pixels, 4 bytes each (B, G, R, unused), rows `stride` apart.
struct Image {
  uint8_t* pixels = nullptr;  // the backend's, valid until its next capture
  int stride = 0;
  int width = 0, height = 0;
};

// Converts `image` into `out` (video range), scaled to fit with its aspect
// kept (black bars around it) when the sizes differ. `scratch` keeps the
// scaled pixels between calls.
void toPicture(const Image& image, std::vector<uint8_t>& scratch, media::PixelBuffer& out);

// How a source turned an image from upright: rotated a quarter turn
// counter-clockwise `quarters` times, after a mirror around the vertical
// axis when `mirrored`.
struct Turn {
  int quarters = 0;  // 0 to 3
  bool mirrored = false;
  friend bool operator==(const Turn&, const Turn&) = default;
};

// `image` turned back upright, in `scratch` (as it is when it is upright
// already).
Image upright(const Image& image, Turn turn, std::vector<uint8_t>& scratch);

}  // namespace sp::capture
