#pragma once
// The settings an x264 encoder of a session is opened with, each named
// once here.

#include <optional>

#include "platform/compression.h"

extern "C" {
#include <x264.h>
}

namespace sp::x264 {

// x264 codes at a constant quantiser, and the session forces each picture's
// own within the window x264 allows around that constant: its I and B
// factors at their largest (10) put the window 20 either side.
inline constexpr int kConstantQp = 26;
inline constexpr int kFinestQp = 6;
inline constexpr int kCoarsestQp = 46;

// The settings of a session for `config`; none when x264 would not take them.
std::optional<x264_param_t> parameters(const h264::SessionConfig& config);

// The same settings in x264's variable rate mode, at the same time base:
// its parameter sets leave fixed_frame_rate_flag clear, and differ from the
// session's own in that alone. Slices refer to nothing that flag touches.
x264_param_t variableRate(x264_param_t p);

}  // namespace sp::x264
