/*
 * Keeps the table of H.264 level limits and searches it, by number in levelOf() and by demand in
 * lowestLevel(). The second search returns the first row covers() accepts, so the rows must stay
 * ordered from the least capable to the most. Bit rates and buffer sizes are stored in units that
 * a profile's factor turns into bits.
 */
#include "platform/x264/levels.h"

#include <cmath>

namespace sp::x264 {

namespace {

constexpr Level kLevels[] = {
    {10, 1485, 99, 396, 64, 175},
    {9, 1485, 99, 396, 128, 350},
    {11, 3000, 396, 900, 192, 500},
    {12, 6000, 396, 2376, 384, 1000},
    {13, 11880, 396, 2376, 768, 2000},
    {20, 11880, 396, 2376, 2000, 2000},
    {21, 19800, 792, 4752, 4000, 4000},
    {22, 20250, 1620, 8100, 4000, 4000},
    {30, 40500, 1620, 8100, 10000, 10000},
    {31, 108000, 3600, 18000, 14000, 14000},
    {32, 216000, 5120, 20480, 20000, 20000},
    {40, 245760, 8192, 32768, 20000, 25000},
    {41, 245760, 8192, 32768, 50000, 62500},
    {42, 522240, 8704, 34816, 50000, 62500},
    {50, 589824, 22080, 110400, 135000, 135000},
    {51, 983040, 36864, 184320, 240000, 240000},
    {52, 2073600, 36864, 184320, 240000, 240000},
    {60, 4177920, 139264, 696320, 240000, 240000},
    {61, 8355840, 139264, 696320, 480000, 480000},
    {62, 16711680, 139264, 696320, 800000, 800000},
};

int64_t bitsPerKbit(int profileIdc) { return profileIdc >= 100 ? 1500 : 1200; }

}  // namespace

std::span<const Level> levels() { return kLevels; }

std::optional<Level> levelOf(int levelIdc, bool constraintSet3) {
  if (levelIdc == 11 && constraintSet3) levelIdc = 9;
  for (const Level& l : kLevels)
    if (l.idc == levelIdc) return l;
  return std::nullopt;
}

int64_t maxBitsPerSecond(const Level& level, int profileIdc) { return level.maxBr * bitsPerKbit(profileIdc); }
int64_t maxBufferBits(const Level& level, int profileIdc) { return level.maxCpb * bitsPerKbit(profileIdc); }

bool covers(const Level& l, int profileIdc, const StreamDemand& d) {
  const int64_t frame = int64_t(d.widthMbs) * d.heightMbs;
  // Neither side may be longer than a square picture of the level's size
  // would allow eight times over (A.3.1 f, g).
  const double side = std::sqrt(double(l.maxFs) * 8);
  // For 1920x1080 at 60 pictures a second, 120 x 68 is 8160 macroblocks and 489600 a second: level
  // 40 has the size but only 245760 a second, so 42 is the first that can fit. Its 34816 buffered
  // macroblocks allow 4 such references, not 5.
  return frame <= l.maxFs && d.widthMbs <= side && d.heightMbs <= side &&
         frame * d.picturesPerSecond <= l.maxMbps && frame * d.references <= l.maxDpbMbs &&
         d.bitsPerSecond <= maxBitsPerSecond(l, profileIdc) && d.bufferBits <= maxBufferBits(l, profileIdc);
}

Level lowestLevel(int profileIdc, const StreamDemand& d) {
  for (const Level& l : kLevels)
    if (l.idc != 9 && covers(l, profileIdc, d)) return l;
  // No row covered the demand, so a caller that must know whether this level does has to ask
  // covers().
  return kLevels[std::size(kLevels) - 1];
}

}  // namespace sp::x264
