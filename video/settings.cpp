#include "video/settings.h"

#include <algorithm>
#include <limits>

namespace sp::video {

namespace {

// Splits a sign off `text`; false when what is left is not one or more digits.
bool splitDecimal(std::string_view text, bool& negative, std::string_view& digits) {
  negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  digits = text;
  return true;
}

// The magnitude of `digits`, or none beyond `limit`.
std::optional<uint64_t> magnitude(std::string_view digits, uint64_t limit) {
  uint64_t v = 0;
  for (char c : digits) {
    uint64_t d = uint64_t(c - '0');
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::optional<int64_t> parseInt64(std::string_view text) {
  bool negative;
  std::string_view digits;
  if (!splitDecimal(text, negative, digits)) return std::nullopt;
  constexpr uint64_t maxPos = uint64_t(std::numeric_limits<int64_t>::max());
  auto m = magnitude(digits, negative ? maxPos + 1 : maxPos);
  if (!m) return std::nullopt;
  if (!negative) return int64_t(*m);
  return *m == maxPos + 1 ? std::numeric_limits<int64_t>::min() : -int64_t(*m);
}

std::optional<uint32_t> parseUInt32(std::string_view text) {
  bool negative;
  std::string_view digits;
  if (!splitDecimal(text, negative, digits)) return std::nullopt;
  auto m = magnitude(digits, std::numeric_limits<uint32_t>::max());
  if (!m || (negative && *m != 0)) return std::nullopt;
  return uint32_t(*m);
}

Settings parseSettings(int argc, const char* const* argv) {
  Settings s;
  if (argc >= 2) s.fps = parseInt64(argv[1]).value_or(60);
  // A rate below 1 is no rate at all; one above the most the tool takes is
  // taken as that.
  if (s.fps < 1) s.fps = 60;
  s.fps = std::min(s.fps, kMaxFps);
  if (argc < 3) return s;
  s.maxW = parseInt64(argv[2]).value_or(1920);
  if (argc < 4) return s;
  s.winID = parseUInt32(argv[3]);
  // Nothing is cut from a window by a negative crop.
  if (argc >= 5) s.cropTop = std::max<int64_t>(parseInt64(argv[4]).value_or(0), 0);
  return s;
}

}  // namespace sp::video
