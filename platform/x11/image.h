#pragma once
// Pixels from the X server: MIT-SHM grabs with a plain GetImage fallback,
// brought to one layout (4 bytes a pixel, B, G, R, unused).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/media.h"
#include "platform/picture.h"
#include "platform/picture_pool.h"
#include "platform/x11/connection.h"

namespace sp::x11 {

// A System V shared memory segment attached here and to the X server.
class ShmSegment {
 public:
  ShmSegment() = default;
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;
  ~ShmSegment() { reset(); }

  bool attach(xcb_connection_t* c, size_t bytes);
  void reset();
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  uint32_t seg() const { return seg_; }

 private:
  xcb_connection_t* c_ = nullptr;
  uint32_t seg_ = 0;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

using capture::Image;

// The bands `bands` cut into pieces of at most `mostBytes` at `rowBytes` a
// row (each an even number of rows but a band's last), and the pieces into
// rounds of at most `mostBytes` together: what one segment of that size
// holds at a time. One piece at least a round, whatever its size.
std::vector<capture::RowSet> grabRounds(const capture::RowSet& bands, size_t rowBytes, size_t mostBytes);

// Grabs rectangles of a drawable through SHM when the server offers it, else
// with GetImage, and brings them to 4 bytes a pixel (B, G, R, unused) from
// the layouts X servers commonly use: 32 and 24 bits a pixel in either byte
// order and either colour order, and 16-bit 5-6-5 in the server's order when
// that is least significant byte first.
class Grabber {
 public:
  Grabber(xcb_connection_t* c, xcb_screen_t* screen);
  // None (pixels empty) when the server refused or the layout is not one of
  // those; unsupported() then says which.
  Image grab(xcb_drawable_t drawable, int x, int y, int w, int h);
  // The bands of rows `bands` (counted from y) of the rectangle `w` pixels
  // wide at (x, y), all as the screen was at one moment: the requests go out
  // together, under a server grab when there are several, so that no other
  // client draws between them. `each` is given every band in order, with
  // its top row; false when the server refused one (or its layout is not
  // one of those) or `each` said false. With `mostBytes`, the shared memory
  // holds at most that much (and at least a row pair): larger bands come
  // in pieces, in rounds that each fill it, read and converted in turn
  // under the one server grab.
  bool grabBands(xcb_drawable_t drawable, int x, int y, int w, const capture::RowSet& bands,
                 const std::function<bool(const Image& band, int32_t top)>& each, size_t mostBytes = SIZE_MAX);
  const std::optional<std::string>& unsupported() const { return unsupported_; }
  // Lets go of the memory grabs have taken so far (a source that became
  // smaller needs less); the next grab takes what it needs.
  void release();

 private:
  // How the server lays out the pixels of one depth in a ZPixmap image, and
  // what that takes to become B, G, R, unused.
  struct Layout {
    int bitsPerPixel = 0;
    int scanlinePad = 32;  // bits
    enum class Convert { none, abgr, bgra, rgba, rgb24, raw, rgb565 } convert = Convert::none;
    size_t stride(int w) const {
      size_t pad = size_t(scanlinePad);
      return (size_t(w) * size_t(bitsPerPixel) + pad - 1) / pad * pad / 8;
    }
  };

  std::optional<Layout> layoutOf(uint8_t depth, xcb_visualid_t visual);
  // The pixels of one reply, brought to B, G, R, unused; none when they fall
  // short of w x h or the layout is not one of those.
  Image taken(uint8_t* data, size_t length, uint8_t depth, xcb_visualid_t visual, int w, int h);
  Image convert(const Layout& layout, uint8_t* data, int w, int h);

  xcb_connection_t* c_;
  xcb_screen_t* screen_;
  bool useShm_ = false;
  ShmSegment shm_;  // as large as the most rows grabbed at once so far
  Reply<xcb_get_image_reply_t> plain_;
  std::vector<unsigned int> sequences_;  // of a grab's requests, kept from one grab to the next
  std::vector<size_t> offsets_;          // where each band lies in shm_
  std::vector<uint8_t> converted_;
  std::optional<std::string> unsupported_;
  // The layout of the last grab's depth and visual, looked up once.
  uint8_t knownDepth_ = 0;
  xcb_visualid_t knownVisual_ = 0;
  std::optional<Layout> known_;
};

}  // namespace sp::x11
