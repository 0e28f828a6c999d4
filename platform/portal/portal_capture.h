#pragma once
// The capture service of a Wayland desktop: the screen through the desktop
// portal's ScreenCast interface and PipeWire, windows through X11.

#include <memory>

#include "platform/capture.h"
#include "platform/portal/screencast.h"  // also for ScreenCast::available

namespace sp::portal {

// Whether this looks like a Wayland session.
bool waylandSession();

// `windows` lists and captures windows (the X11 service on XWayland); with
// none, no window is found. With `screen` false the portal is never asked:
// only a window is wanted.
std::unique_ptr<capture::CaptureService> makeService(std::unique_ptr<capture::CaptureService> windows, bool screen,
                                                     Request request);

}  // namespace sp::portal
