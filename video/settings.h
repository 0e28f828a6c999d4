#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace sp::video {

// The most pictures a second the tool takes: the fastest common displays
// (240 Hz). Beyond it a screen brings no more pictures, only repeats of a
// still one, and a 1920x1080 stream would need H.264 level 6, which
// OpenH264 does not decode.
inline constexpr int64_t kMaxFps = 240;

// The tool's four positional settings.
struct Settings {
  int64_t fps = 60;                 // frames per second asked of capture and encoder
  int64_t maxW = 1920;              // largest output width in pixels
  std::optional<uint32_t> winID;    // window to capture; the main display when absent
  int64_t cropTop = 0;              // points cut from the top of a window, 0 or more
};

// A decimal integer: an optional single sign, then one or more ASCII digits,
// nothing else, within the type's range. Anything else has no value.
std::optional<int64_t> parseInt64(std::string_view text);
// As above for an unsigned 32-bit value; a minus sign passes only before zero.
std::optional<uint32_t> parseUInt32(std::string_view text);

// Reads the settings from argv (argv[0] is the program's name).
Settings parseSettings(int argc, const char* const* argv);

}  // namespace sp::video
