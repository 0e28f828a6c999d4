/*
 * Lays out both planes of a 420v picture in one zero-filled allocation.
 */
#include "platform/media.h"

namespace sp::media {

PixelBuffer PixelBuffer::make420v(int32_t width, int32_t height) {
  PixelBuffer p;
  p.width = width;
  p.height = height;
  size_t ySize = size_t(width) * size_t(height);
  // Odd sizes round up: 5 x 3 gives two chroma rows of 6 bytes.
  size_t cw = size_t((width + 1) / 2) * 2;
  size_t uvSize = cw * size_t((height + 1) / 2);
  p.storage.resize(ySize + uvSize);
  p.planes[0] = p.storage.data();
  p.planes[1] = p.storage.data() + ySize;
  p.strides[0] = width;
  p.strides[1] = int32_t(cw);
  return p;
}

}  // namespace sp::media
