#pragma once
// H.264's levels (its Table A-1) and the lowest one a stream fits in.

#include <cstdint>
#include <optional>
#include <span>

namespace sp::x264 {

struct Level {
  int idc;            // level_idc as the sequence parameter set writes it (1b: 9, as x264 takes it)
  int64_t maxMbps;    // macroblocks a second
  int64_t maxFs;      // macroblocks a picture
  int64_t maxDpbMbs;  // macroblocks the decoded picture buffer holds
  int64_t maxBr;      // kbit/s of the coded stream, before the profile's factor
  int64_t maxCpb;     // kbit of the coded picture buffer, before the profile's factor
};

std::span<const Level> levels();

// The level that `level_idc` (and for Baseline and Main, constraint_set3,
// which makes 11 level 1b) names; none for a value no level has.
std::optional<Level> levelOf(int levelIdc, bool constraintSet3 = false);

// What a stream asks of its decoder.
struct StreamDemand {
  int widthMbs = 0, heightMbs = 0;
  int64_t picturesPerSecond = 0;  // at most
  int references = 1;             // pictures kept for reference
  int64_t bitsPerSecond = 0;      // the coded stream in its busiest second, all NAL units
  int64_t bufferBits = 0;         // the largest burst the decoder must hold
};

// The bits a second and the buffer's bits a level allows a stream of the
// profile `profileIdc` (the factor for the whole NAL stream: 1200 bits a kbit
// below High, 1500 for High).
int64_t maxBitsPerSecond(const Level& level, int profileIdc);
int64_t maxBufferBits(const Level& level, int profileIdc);

// Whether `level` covers `demand` in profile `profileIdc`.
bool covers(const Level& level, int profileIdc, const StreamDemand& demand);

// The lowest level that covers `demand`, leaving 1b out; the highest level
// when none does.
Level lowestLevel(int profileIdc, const StreamDemand& demand);

}  // namespace sp::x264
