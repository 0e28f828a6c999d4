#pragma once
// The settings x264 is opened with, each named once, and the parameter sets
// they give.

#include <memory>
#include <optional>
#include <vector>

#include "platform/compression.h"

extern "C" {
#include <x264.h>
}

namespace sp::x264 {

struct EncoderCloser {
  void operator()(x264_t* e) const { x264_encoder_close(e); }
};
using EncoderHandle = std::unique_ptr<x264_t, EncoderCloser>;

// x264's settings for a session of `c`; none when x264 would not take them.
std::optional<x264_param_t> parameters(const h264::SessionConfig& c);

// The same settings in x264's variable rate mode, at the same time base:
// its parameter sets leave fixed_frame_rate_flag clear, and differ from the
// session's own in that alone. Slices refer to nothing that flag touches.
x264_param_t variableRate(x264_param_t p);

// The SPS and PPS of an encoder opened with `p`, without their length
// prefixes; none when it cannot be opened.
std::vector<media::ParameterSet> parameterSets(x264_param_t p);

}  // namespace sp::x264
