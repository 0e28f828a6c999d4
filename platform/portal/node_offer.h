#pragma once
// What the PipeWire node of a cast offers before any stream connects to it:
// the size of its pictures in pixels. The portal tells a monitor's size in
// the desktop's points (GNOME's logical size, half the pixels on a monitor
// at 2x); the node's pictures are its pixels, so the two give the scale.

#include <spa/pod/pod.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/portal/pipewire_connection.h"

namespace sp::portal {

struct PixelSize {
  int64_t width = 0, height = 0;
};

// The size in one of a node's EnumFormat params: a fixed size, or the
// preferred one of a choice. None when it says no size.
std::optional<PixelSize> offeredSize(const spa_pod* format);

// Pixels per point of a monitor `pointsW` x `pointsH` whose pictures are
// `pixels` (either way round: a monitor turned a quarter); 1 when either is
// not known.
float pixelsPerPoint(const std::optional<PixelSize>& pixels, int64_t pointsW, int64_t pointsH);

// A monitor's size in points as the stream takes it: the portal's, or
// where the portal gave none (KDE's portal gives none for some streams; the
// size is optional in its interface) the node's pixels as its points.
PixelSize pointsOf(const std::optional<PixelSize>& pixels, int64_t pointsW, int64_t pointsH);

// Asks `node` for its formats over `connection` and waits for the answer
// at most `patience`: the size of the first that says one, if any.
std::optional<PixelSize> askOfferedSize(PipeWireConnection& connection, uint32_t node,
                                        std::chrono::milliseconds patience);

}  // namespace sp::portal
