/*
 * Fetches pixels of a drawable as 32-bit images, through shared memory where the server can attach
 * it and through plain replies otherwise. grabBands() cuts the wanted rows into rounds, sends a
 * round's requests together, and passes each reply through taken() and convert() to the callback.
 * The pixels stay in buffers the Grabber reuses (the segment, the last plain reply, converted_),
 * so callers can count on an Image only until the next piece, the next grab or release().
 */
#include "platform/x11/image.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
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
  // Waits until the server has attached or refused, since the id is marked for removal right
  // after.
  Reply<xcb_generic_error_t> err(xcb_request_check(c, xcb_shm_attach_checked(c, seg, uint32_t(id), 0)));
  shmctl(id, IPC_RMID, nullptr);  // gone once both sides detach
  if (err) {
    reset();
    return false;
  }
  // Set only now, so that reset() after a refusal does not detach a segment the server never took.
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

Grabber::Grabber(xcb_connection_t* c, xcb_screen_t* screen) : c_(c), screen_(screen) {
  if (xcb_get_extension_data(c, &xcb_shm_id)->present) {
    Reply<xcb_shm_query_version_reply_t> v(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
    useShm_ = v != nullptr;
  }
}

std::optional<Grabber::Layout> Grabber::layoutOf(uint8_t depth, xcb_visualid_t visual) {
  const xcb_setup_t* setup = xcb_get_setup(c_);
  Layout l;
  auto formats = xcb_setup_pixmap_formats_iterator(setup);
  for (; formats.rem; xcb_format_next(&formats)) {
    if (formats.data->depth == depth) {
      l.bitsPerPixel = formats.data->bits_per_pixel;
      l.scanlinePad = formats.data->scanline_pad;
    }
  }
  // The colour masks of the image's visual; a pixmap has none of its own and
  // takes the root's when it has the root's depth.
  if (!visual && depth == screen_->root_depth) visual = screen_->root_visual;
  // These masks hold when no visual matches: a pixmap of another depth than the root's is taken as
  // plain RGB.
  uint32_t red = 0xFF0000, blue = 0xFF;
  for (auto d = xcb_screen_allowed_depths_iterator(screen_); d.rem; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == visual) {
        red = v.data->red_mask;
        blue = v.data->blue_mask;
      }
    }
  }
  const bool msb = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
  using C = Layout::Convert;
  const bool rgb = red == 0xFF0000 && blue == 0xFF, bgr = red == 0xFF && blue == 0xFF0000;
  if (l.bitsPerPixel == 32 && (rgb || bgr)) {
    // The masks describe the pixel as a number, the formats its bytes in memory. A red mask of
    // 0xFF0000 stored least significant byte first lies as B, G, R, A, which libyuv calls ARGB, so
    // nothing has to be converted; most significant first gives A, R, G, B, its BGRA.
    l.convert = rgb ? (msb ? C::bgra : C::none) : (msb ? C::rgba : C::abgr);
  } else if (l.bitsPerPixel == 24 && (rgb || bgr)) {
    // Byte order and colour order can cancel out: RGB masks least significant first and BGR masks
    // most significant first both lie as B, G, R, which libyuv calls RGB24; the other two lie as
    // R, G, B, its RAW.
    l.convert = rgb != msb ? C::rgb24 : C::raw;
  } else if (l.bitsPerPixel == 16 && red == 0xF800 && blue == 0x1F && !msb) {
    l.convert = C::rgb565;
  } else {
    unsupported_ = "the X server's pixel layout is not one this tool converts (depth " + std::to_string(depth) + ", " +
                   std::to_string(l.bitsPerPixel) + " bits a pixel, " + (msb ? "most" : "least") +
                   " significant byte first, red mask " + std::to_string(red) + ")";
    return std::nullopt;
  }
  return l;
}

Image Grabber::grab(xcb_drawable_t drawable, int x, int y, int w, int h) {
  Image image;
  grabBands(drawable, x, y, w, {{0, h}}, [&](const Image& all, int32_t) {
    image = all;
    return true;
  });
  return image;
}

std::vector<capture::RowSet> grabRounds(const capture::RowSet& bands, size_t rowBytes, size_t mostBytes) {
  const size_t fit = mostBytes / std::max<size_t>(rowBytes, 1);
  // Full pieces have an even number of rows, at least 2. With 1000 bytes a row and at most 5000, 5
  // rows fit and 4 are used: rows 0 to 10 become 0-4, 4-8 and 8-10, each in a round of its own, as
  // 4000 + 4000 and 4000 + 2000 both exceed 5000.
  const int64_t pieceRows = int64_t(std::clamp<size_t>(fit, 2, INT32_MAX) & ~size_t(1));
  std::vector<capture::RowSet> rounds;
  size_t bytes = 0;
  for (const capture::Rows& band : bands) {
    for (int64_t top = band.top; top < band.bottom; top += pieceRows) {
      const capture::Rows piece{int32_t(top), int32_t(std::min<int64_t>(band.bottom, top + pieceRows))};
      const size_t pieceBytes = rowBytes * size_t(piece.bottom - piece.top);
      // A single piece above the limit still gets a round, so a round is larger than mostBytes
      // when two rows alone are.
      if (rounds.empty() || bytes + pieceBytes > mostBytes) {
        rounds.emplace_back();
        bytes = 0;
      }
      rounds.back().push_back(piece);
      bytes += pieceBytes;
    }
  }
  return rounds;
}

bool Grabber::grabBands(xcb_drawable_t drawable, int x, int y, int w, const capture::RowSet& bands,
                        const std::function<bool(const Image&, int32_t)>& each, size_t mostBytes) {
  if (bands.empty()) return true;
  // At most 4 bytes a pixel, with row padding: room for any layout we take.
  const size_t rowBytes = size_t(w) * 4 + 4;
  const std::vector<capture::RowSet> rounds = grabRounds(bands, rowBytes, mostBytes);
  size_t bytes = 0;
  for (const capture::RowSet& round : rounds) {
    size_t sum = 0;
    for (const capture::Rows& piece : round) sum += rowBytes * size_t(piece.bottom - piece.top);
    // Each round starts again at offset 0, so the segment needs to hold only the largest.
    bytes = std::max(bytes, sum);
  }
  // One failed attach switches this grab and later ones to plain replies.
  if (useShm_ && shm_.size() < bytes && !shm_.attach(c_, bytes)) useShm_ = false;
  // Every request between the grab and its end sees the screen as it was
  // at one moment: no other client draws in between.
  const bool together = rounds.size() > 1 || rounds.front().size() > 1;
  // A lone piece is one request, which the server carries out whole, so it needs no grab.
  if (together) xcb_grab_server(c_);
  bool grabbed = together;
  bool ok = true;
  for (size_t n = 0; n < rounds.size() && ok; ++n) {
    const capture::RowSet& round = rounds[n];
    // Each piece's request; with shared memory each piece has its own part
    // of the segment, so that none is overwritten before it is read.
    std::vector<unsigned int>& sequences = sequences_;
    std::vector<size_t>& offsets = offsets_;
    sequences.clear();
    offsets.clear();
    size_t offset = 0;
    for (const capture::Rows& piece : round) {
      const int16_t top = int16_t(y + piece.top);
      const uint16_t rows = uint16_t(piece.bottom - piece.top);
      if (useShm_) {
        sequences.push_back(xcb_shm_get_image(c_, drawable, int16_t(x), top, uint16_t(w), rows, ~0u,
                                              XCB_IMAGE_FORMAT_Z_PIXMAP, shm_.seg(), uint32_t(offset))
                                .sequence);
      } else {
        sequences.push_back(
            xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, int16_t(x), top, uint16_t(w), rows, ~0u).sequence);
      }
      offsets.push_back(offset);
      offset += rowBytes * rows;
    }
    // The server handles this client's requests in order, so an ungrab queued behind the last
    // round's requests cannot overtake them, and other clients need not wait while those replies
    // are read.
    if (grabbed && n + 1 == rounds.size()) {
      xcb_ungrab_server(c_);
      grabbed = false;
    }
    xcb_flush(c_);
    // The server has taken every piece of the round by the time the first
    // reply is read; its replies come in order.
    for (size_t i = 0; i < round.size(); ++i) {
      const int rows = round[i].bottom - round[i].top;
      // After a failure the replies still due are thrown away, or they would stay queued in the
      // connection.
      if (!ok) {
        xcb_discard_reply(c_, sequences[i]);
        continue;
      }
      Image image;
      if (useShm_) {
        Reply<xcb_shm_get_image_reply_t> r(
            xcb_shm_get_image_reply(c_, xcb_shm_get_image_cookie_t{sequences[i]}, nullptr));
        if (r) image = taken(shm_.data() + offsets[i], r->size, r->depth, r->visual, w, rows);
      } else {
        // Held until the next piece or grab: the pixels are the reply's.
        plain_.reset(xcb_get_image_reply(c_, xcb_get_image_cookie_t{sequences[i]}, nullptr));
        if (plain_) {
          image = taken(xcb_get_image_data(plain_.get()), size_t(xcb_get_image_data_length(plain_.get())),
                        plain_->depth, plain_->visual, w, rows);
        }
      }
      // A missing reply or an unknown layout leaves no pixels and ends the grab, as does a
      // callback that returns false.
      ok = image.pixels && each(image, round[i].top);
    }
  }
  if (grabbed) {  // a round failed before the last was asked for
    xcb_ungrab_server(c_);
    xcb_flush(c_);
  }
  return ok;
}

// useShm_ and the known layout stay as they are, so the next grab attaches a new segment by
// itself.
void Grabber::release() {
  shm_.reset();
  plain_.reset();
  converted_ = {};
}

Image Grabber::taken(uint8_t* data, size_t length, uint8_t depth, xcb_visualid_t visual, int w, int h) {
  // Finding the layout walks the server's formats and visuals, so it is repeated only when depth
  // or visual differs from the last known one.
  if (!known_ || depth != knownDepth_ || visual != knownVisual_) {
    std::optional<Layout> layout = layoutOf(depth, visual);
    if (!layout) return {};
    known_ = *layout;
    knownDepth_ = depth;
    knownVisual_ = visual;
  }
  // With fewer bytes than the rows need, reading the image would run past the end of the data.
  if (length < known_->stride(w) * size_t(h)) return {};
  return convert(*known_, data, w, h);
}

Image Grabber::convert(const Layout& l, uint8_t* data, int w, int h) {
  using C = Layout::Convert;
  const int stride = int(l.stride(w));
  if (l.convert == C::none) return Image{data, stride, w, h};
  converted_.resize(size_t(w) * 4 * size_t(h));
  uint8_t* argb = converted_.data();
  const int out = w * 4;
  switch (l.convert) {
    case C::abgr: libyuv::ABGRToARGB(data, stride, argb, out, w, h); break;
    case C::bgra: libyuv::BGRAToARGB(data, stride, argb, out, w, h); break;
    case C::rgba: libyuv::RGBAToARGB(data, stride, argb, out, w, h); break;
    case C::rgb24: libyuv::RGB24ToARGB(data, stride, argb, out, w, h); break;
    case C::raw: libyuv::RAWToARGB(data, stride, argb, out, w, h); break;
    case C::rgb565: libyuv::RGB565ToARGB(data, stride, argb, out, w, h); break;
    case C::none: break;
  }
  return Image{argb, out, w, h};
}

}  // namespace sp::x11
