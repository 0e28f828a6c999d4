// How a grab of changed rows is cut to fit the shared memory, without a
// server.

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/x11/image.h"

using namespace sp;
using capture::RowSet;

namespace {

// Bands are in rows, bottom exclusive. A piece takes the rows that fit, rounded down to even but
// at least two: room for 5 rows cuts {0, 10} into 4, 4 and 2.
TEST(GrabRounds, BandsAreCutIntoEvenPiecesAndRoundsThatFitTheSegment) {
  constexpr size_t row = 100;
  struct Case {
    const char* what;
    RowSet bands;
    // Bytes a round may hold, gaps between bands not counted: 4 + 10 + 4 rows fit in 20, but 12 +
    // 10 do not, so the second band moves whole to the next round.
    size_t most;
    std::vector<RowSet> rounds;
  } cases[] = {
      {"no limit: the bands as they are, together", {{0, 40}, {100, 1080}}, SIZE_MAX, {{{0, 40}, {100, 1080}}}},
      {"a full screen in quarters", {{0, 1080}}, 270 * row, {{{0, 270}}, {{270, 540}}, {{540, 810}}, {{810, 1080}}}},
      {"small bands share a round", {{0, 4}, {10, 20}, {30, 34}}, 20 * row, {{{0, 4}, {10, 20}, {30, 34}}}},
      {"the next band starts a round where it does not fit", {{0, 12}, {20, 30}}, 20 * row, {{{0, 12}}, {{20, 30}}}},
      {"an odd fit makes even pieces", {{0, 10}}, 5 * row, {{{0, 4}}, {{4, 8}}, {{8, 10}}}},
      {"a band ending on an odd row keeps it", {{0, 7}}, 4 * row, {{{0, 4}}, {{4, 7}}}},
      {"a segment short of a row pair: pairs", {{2, 7}}, row, {{{2, 4}}, {{4, 6}}, {{6, 7}}}},
  };
  // The comparison is exact, so the order of rounds and the grouping of bands within each both
  // count.
  for (const Case& c : cases) EXPECT_EQ(x11::grabRounds(c.bands, row, c.most), c.rounds) << c.what;
}

}  // namespace
