#pragma once
// The capture service for sound on a PulseAudio server (PipeWire's pulse
// server included): the monitor of the default output, recorded as planar
// float, following the default output when another becomes the default.

#include <memory>

#include "platform/capture.h"

namespace sp::pulse {

std::unique_ptr<capture::CaptureService> makeService();

}  // namespace sp::pulse
