#pragma once
// The size of the picture a node sends first: a window cast's buffers are
// as large as its monitor, and the window is the part that each buffer's
// crop meta names. Asked with a stream of its own, before any picture is
// sized; the compositor sends the next stream that connects a picture of
// its own again.

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/portal/node_offer.h"
#include "platform/portal/pipewire_connection.h"

namespace sp::portal {

// Connects to `node` over `connection` and waits at most `patience` for
// its first buffer that holds a picture: the size of the part its crop
// meta names, or of the whole buffer. None when no picture came.
std::optional<PixelSize> askFirstPictureSize(PipeWireConnection& connection, uint32_t node,
                                             std::chrono::milliseconds patience);

}  // namespace sp::portal
