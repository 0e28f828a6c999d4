#pragma once
// The capture service on an X11 server (XWayland included): RandR monitors
// as displays, viewable top-level windows, MIT-SHM grabs, XDamage to skip
// unchanged frames, Composite for covered windows, XFixes for the cursor,
// libyuv for scaling and conversion to 420v.

#include <memory>

#include "platform/capture.h"

namespace sp::x11 {

// Connects to the X server named by the environment when content is asked
// for; a server that cannot be reached is an error of that request.
std::unique_ptr<capture::CaptureService> makeService();

}  // namespace sp::x11
