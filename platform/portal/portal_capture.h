#pragma once
// The capture service of a Wayland desktop: the screen through the desktop
// portal's ScreenCast interface and PipeWire; a window through X11 where
// X11 has it, else through the portal (the person picks it).

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/capture.h"
#include "platform/portal/screencast.h"  // also for ScreenCast::available

namespace sp::portal {

// Whether this looks like a Wayland session.
bool waylandSession();

// `windows` lists and captures windows (the X11 service on XWayland), when
// there is an X server. With `window` the portal is asked for that window
// where `windows` does not list it; without, for a monitor.
std::unique_ptr<capture::CaptureService> makeService(std::unique_ptr<capture::CaptureService> windows,
                                                     std::optional<uint32_t> window, Request request);

}  // namespace sp::portal
