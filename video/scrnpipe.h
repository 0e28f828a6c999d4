#pragma once
#include "platform/capture.h"
#include "platform/compression.h"

namespace sp::video {

// The tool's life: reads the settings, starts capture off the main thread,
// watches standard input for "k" lines and its end, and serves the main queue
// on the calling thread for ever. Every end is a process exit.
int runScrnpipe(int argc, const char* const* argv, capture::CaptureService& service, h264::SessionFactory sessions);

}  // namespace sp::video
