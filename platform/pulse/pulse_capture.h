#pragma once
// The capture service for sound on a PulseAudio server (PipeWire's included):
// the default output's monitor, recorded as planar float. Its one "display"
// names that output; its applications are the server's clients.

#include <memory>

#include "platform/capture.h"

namespace sp::pulse {

std::unique_ptr<capture::CaptureService> makeService();

}  // namespace sp::pulse
