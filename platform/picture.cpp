/*
 * Turns captured BGRA pixels into the 420v picture a stream delivers. upright undoes a source's
 * rotation and mirror, and toPicture fits the image to the output size and converts it. Both work
 * in a buffer of the caller's. An image from upright may point into that buffer, so toPicture
 * needs a different one when it has to scale.
 */
#include "platform/picture.h"

#include <algorithm>

#include <libyuv/planar_functions.h>
#include <libyuv/rotate_argb.h>
#include <libyuv/scale_argb.h>

#include "platform/yuv.h"

namespace sp::capture {

void toPicture(const Image& image, std::vector<uint8_t>& scratch, media::PixelBuffer& out) {
  const uint8_t* bgra = image.pixels;
  int stride = image.stride;
  const int w = image.width, h = image.height, ow = out.width, oh = out.height;
  if (w != ow || h != oh) {
    int dw = ow, dh = oh;
    // The tighter side decides: 1920 x 1080 into 1280 x 800 gives dh = 720, with bars of 40 rows
    // above and below.
    if (int64_t(w) * oh > int64_t(h) * ow) {
      dh = std::max(2, int(int64_t(h) * ow / w) & ~1);
    } else {
      dw = std::max(2, int(int64_t(w) * oh / h) & ~1);
    }
    size_t bytes = size_t(ow) * size_t(oh) * 4;
    if (scratch.size() != bytes) scratch.assign(bytes, 0);
    // The bars are painted again on every such call, since scratch may still hold an image of
    // another shape.
    if (dw != ow || dh != oh) libyuv::ARGBRect(scratch.data(), ow * 4, 0, 0, ow, oh, 0xFF000000u);
    int dx = (ow - dw) / 2, dy = (oh - dh) / 2;
    libyuv::ARGBScale(bgra, stride, w, h, scratch.data() + size_t(dy) * size_t(ow) * 4 + size_t(dx) * 4, ow * 4, dw,
                      dh, libyuv::kFilterBilinear);
    bgra = scratch.data();
    stride = ow * 4;
  }
  toNV12(bgra, stride, out, 0, oh);
}

Image upright(const Image& image, Turn turn, std::vector<uint8_t>& scratch) {
  if (turn == Turn{}) return image;
  const int w = image.width, h = image.height;
  const bool sideways = turn.quarters % 2 == 1;
  Image out{nullptr, (sideways ? h : w) * 4, sideways ? h : w, sideways ? w : h};
  const size_t bytes = size_t(w) * size_t(h) * 4;
  // Rotating and mirroring takes two halves: the rotation lands in the second and the mirror
  // writes the first.
  scratch.resize(turn.mirrored && turn.quarters ? 2 * bytes : bytes);
  out.pixels = scratch.data();
  // Undone in reverse: the rotation (clockwise, as many quarters), then the
  // mirror.
  static constexpr libyuv::RotationMode kBack[] = {libyuv::kRotate0, libyuv::kRotate90, libyuv::kRotate180,
                                                   libyuv::kRotate270};
  const uint8_t* from = image.pixels;
  int fromStride = image.stride;
  if (turn.quarters) {
    uint8_t* to = turn.mirrored ? scratch.data() + bytes : out.pixels;
    libyuv::ARGBRotate(from, fromStride, to, out.stride, w, h, kBack[turn.quarters & 3]);
    from = to;
    fromStride = out.stride;
  }
  if (turn.mirrored) libyuv::ARGBMirror(from, fromStride, out.pixels, out.stride, out.width, out.height);
  return out;
}

}  // namespace sp::capture
