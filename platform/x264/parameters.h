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
// factors at their largest (10) put the window 20 either side. Its fine end
// matters most for text (a still page of it reaches 69 dB at 1, 63 at 6);
// quantiser 0 is left out, since OpenH264's decoder fails on a picture
// coded at it. At the coarse end, full-screen motion of busy content costs
// more than the rate at 60 pictures a second, and changes wait for the
// bucket (RateControl::mustHold).
inline constexpr int kConstantQp = 21;
inline constexpr int kFinestQp = 1;
inline constexpr int kCoarsestQp = 41;

// The settings of a session for `config`; none when x264 would not take them.
std::optional<x264_param_t> parameters(const h264::SessionConfig& config);

// The lowest level_idc that covers a stream of `p`'s size and rate whose
// rate control spends `bitsPerSecond`.
int levelFor(const x264_param_t& p, int64_t bitsPerSecond);

// `p` with x264's block decimation (small coefficients of a block coded
// with a reference dropped where they are few) on or off: on for changes,
// off for refinement passes, which are made of such coefficients.
x264_param_t decimating(x264_param_t p, bool on);

// The same settings in x264's variable rate mode, at the same time base:
// its parameter sets leave fixed_frame_rate_flag clear, and differ from the
// session's own in that alone. Slices refer to nothing that flag touches.
x264_param_t variableRate(x264_param_t p);

}  // namespace sp::x264
