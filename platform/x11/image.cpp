#include "platform/x11/image.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>

#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>
#include <xcb/shm.h>

namespace sp::x11 {

bool ShmSegment::attach(xcb_connection_t* c, size_t bytes) {
  reset();
  int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) return false;
  void* p = shmat(id, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return false;
  }
  c_ = c;
  data_ = static_cast<uint8_t*>(p);
  size_ = bytes;
  uint32_t seg = xcb_generate_id(c);
  Reply<xcb_generic_error_t> err(xcb_request_check(c, xcb_shm_attach_checked(c, seg, uint32_t(id), 0)));
  shmctl(id, IPC_RMID, nullptr);  // gone once both sides detach
  if (err) {
    reset();
    return false;
  }
  seg_ = seg;
  return true;
}

void ShmSegment::reset() {
  if (seg_) xcb_shm_detach(c_, seg_);
  if (data_) shmdt(data_);
  seg_ = 0;
  data_ = nullptr;
  size_ = 0;
}

Grabber::Grabber(xcb_connection_t* c) : c_(c) {
  if (xcb_get_extension_data(c, &xcb_shm_id)->present) {
    Reply<xcb_shm_query_version_reply_t> v(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
    useShm_ = v != nullptr;
  }
}

Image Grabber::grab(xcb_drawable_t drawable, int x, int y, int w, int h) {
  size_t bytes = size_t(w) * size_t(h) * 4;
  if (useShm_ && shm_.size() < bytes && !shm_.attach(c_, bytes)) useShm_ = false;
  uint8_t* pixels = nullptr;
  if (useShm_) {
    Reply<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(
        c_, xcb_shm_get_image(c_, drawable, int16_t(x), int16_t(y), uint16_t(w), uint16_t(h), ~0u,
                              XCB_IMAGE_FORMAT_Z_PIXMAP, shm_.seg(), 0),
        nullptr));
    if (!r) return {};
    pixels = shm_.data();
  } else {
    plain_.reset(xcb_get_image_reply(
        c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, int16_t(x), int16_t(y), uint16_t(w), uint16_t(h), ~0u),
        nullptr));
    if (!plain_ || size_t(xcb_get_image_data_length(plain_.get())) < bytes) return {};
    pixels = xcb_get_image_data(plain_.get());
  }
  return Image{pixels, w * 4, w, h};
}

void toPicture(const Image& image, std::vector<uint8_t>& scratch, media::PixelBuffer& out) {
  const uint8_t* bgra = image.pixels;
  int stride = image.stride;
  const int w = image.width, h = image.height, ow = out.width, oh = out.height;
  if (w != ow || h != oh) {
    int dw = ow, dh = oh;
    if (int64_t(w) * oh > int64_t(h) * ow) {
      dh = std::max(2, int(int64_t(h) * ow / w) & ~1);
    } else {
      dw = std::max(2, int(int64_t(w) * oh / h) & ~1);
    }
    size_t bytes = size_t(ow) * size_t(oh) * 4;
    if (scratch.size() != bytes) scratch.assign(bytes, 0);
    if (dw != ow || dh != oh) libyuv::ARGBRect(scratch.data(), ow * 4, 0, 0, ow, oh, 0xFF000000u);
    int dx = (ow - dw) / 2, dy = (oh - dh) / 2;
    libyuv::ARGBScale(bgra, stride, w, h, scratch.data() + size_t(dy) * size_t(ow) * 4 + size_t(dx) * 4, ow * 4, dw,
                      dh, libyuv::kFilterBilinear);
    bgra = scratch.data();
    stride = ow * 4;
  }
  libyuv::ARGBToNV12(bgra, stride, out.planes[0], out.strides[0], out.planes[1], out.strides[1], ow, oh);
}

}  // namespace sp::x11
