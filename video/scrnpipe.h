#pragma once
#include <functional>
#include <memory>

#include "platform/capture.h"
#include "platform/compression.h"
#include "video/settings.h"

namespace sp::video {

// The tool's life: reads the settings, starts capture off the main thread,
// watches standard input for "k" lines and its end, and serves the main queue
// on the calling thread for ever. Every end is a process exit.
// The capture service comes from `makeService` once the settings are read
// (a backend may depend on whether a window is asked for) and lives as long
// as the process.
using ServiceFactory = std::function<std::unique_ptr<capture::CaptureService>(const Settings&)>;
int runScrnpipe(int argc, const char* const* argv, const ServiceFactory& makeService, h264::SessionFactory sessions);

}  // namespace sp::video
