#pragma once
// The picture a node sends first: a window cast's buffers are as large as
// its monitor, and the window is the part that each buffer's crop meta
// names, so its size is known from a picture. Asked with a stream of its
// own, before anything is sized; the picture is kept, as the compositor
// may send the next stream that connects none until the window changes.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <spa/buffer/meta.h>

#include "platform/picture.h"

#include "platform/portal/pipewire_connection.h"

namespace sp::portal {

// The first picture: the part of the buffer its crop meta names (or the
// whole), as it came.
struct FirstPicture {
  int width = 0, height = 0;
  bool redFirst = false;  // its pixels' order (4 bytes each, else blue first)
  capture::Turn turn;     // how the producer turned it
  std::optional<spa_meta_header> header;
  int64_t at = 0;               // when it came, monotonic ns
  std::vector<uint8_t> pixels;  // rows of width * 4 bytes
};

// Connects to `node` over `connection` and waits at most `patience` for
// its first buffer that holds a picture. None when no picture came.
std::optional<FirstPicture> askFirstPicture(PipeWireConnection& connection, uint32_t node,
                                            std::chrono::milliseconds patience);

}  // namespace sp::portal
