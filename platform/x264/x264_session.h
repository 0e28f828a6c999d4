#pragma once
// H.264 compression sessions over libx264.

#include <memory>
#include <vector>

#include "platform/compression.h"
#include "platform/x264/parameters.h"

namespace sp::x264 {

// Pictures waiting for the session's thread, at most. A picture that finds
// them all taken waits for room in place of the one that waited there
// before, which is then answered as dropped: the newest picture is always
// coded, with the key-frame requests and the changes of those it replaced.
inline constexpr size_t kMaxInFlight = 2;

// Makes a session, or none when libx264 refuses the configuration.
std::unique_ptr<h264::Session> makeSession(const h264::SessionConfig& config);

// The parameter sets a session's key frames go out with, and those its own
// encoder writes (x264 marks a fixed frame rate in those): they must differ
// in fixed_frame_rate_flag alone. Empty when no session can be made.
struct ParameterSetPair {
  std::vector<media::ParameterSet> sent, own;
};
ParameterSetPair parameterSetsOf(const h264::SessionConfig& config);

}  // namespace sp::x264
