// Which macroblocks a refinement pass codes, at which quantiser, and when a
// picture is sharp.

#include <gtest/gtest.h>

#include <cmath>

#include "platform/x264/refinement.h"

namespace sp::x264 {
namespace {

std::vector<uint8_t> flags(std::initializer_list<int> set, int n) {
  std::vector<uint8_t> f(size_t(n), 0);
  for (int i : set) f[size_t(i)] = 1;
  return f;
}

std::vector<uint32_t> errors(uint32_t each, int n) { return std::vector<uint32_t>(size_t(n), each); }

// The squared error of a 16x16 block coded as asked at `qp`: well within
// what such a coding leaves.
uint32_t asCoded(int qp) { return uint32_t(0.625 * 0.625 * std::exp2(qp / 3.0) * 256 / 12 / 4) + 3; }

TEST(Refinement, NothingCodedNothingToRefine) {
  Refinement r(4, 1);
  EXPECT_TRUE(r.sharp());
}

// Only what changed is refined, and never coarser than it was coded.
TEST(Refinement, APassCodesWhatChangedFinerThanItsCoding) {
  Refinement r(4, 1);
  r.coded(flags({1, 2}, 4), 30, errors(5000, 4));
  auto pass = r.next();
  ASSERT_TRUE(pass);
  EXPECT_EQ(pass->qp, 30 - Refinement::kStep);
  EXPECT_EQ(pass->coded, flags({1, 2}, 4));
}

// Blocks at different quantisers: the coarsest waits first, alone, and
// none is ever coded coarser than it stands.
TEST(Refinement, TheCoarsestBlocksGoFirst) {
  Refinement r(4, 1);
  r.coded(flags({0}, 4), 20, errors(5000, 4));
  r.coded(flags({3}, 4), 40, errors(5000, 4));
  auto pass = r.next();
  ASSERT_TRUE(pass);
  EXPECT_EQ(pass->qp, 34);
  EXPECT_EQ(pass->coded, flags({3}, 4));
  r.refined(*pass, errors(100, 4));  // much better
  pass = r.next();
  ASSERT_TRUE(pass);
  EXPECT_EQ(pass->qp, 34) << "a block that still improves keeps its quantiser";
  EXPECT_EQ(pass->coded, flags({3}, 4));
}

// What one pass tells of a block, and what its next pass is.
TEST(Refinement, WhatAPassTellsDecidesTheNext) {
  struct Case {
    const char* what;
    uint32_t before, after;
    std::optional<int> next;  // the next pass's quantiser; none: sharp
  } cases[] = {
      {"improved by a tenth or more: the same quantiser again", 5000, asCoded(24), 24},
      {"no better, coded as asked: done, kStep finer", asCoded(24), asCoded(24), 18},
      {"no better, far from what the quantiser leaves: held back, again", 200000, 200000, 24},
      {"within a hair of its source: sharp", 5000, Refinement::kSharpError, std::nullopt},
  };
  for (const Case& c : cases) {
    Refinement r(1, 1);
    r.coded(flags({0}, 1), 30, errors(c.before, 1));
    auto first = r.next();
    ASSERT_TRUE(first) << c.what;
    ASSERT_EQ(first->qp, 24) << c.what;
    r.refined(*first, errors(c.after, 1));
    auto next = r.next();
    EXPECT_EQ(next ? std::optional<int>(next->qp) : std::nullopt, c.next) << c.what;
  }
}

// Passes end at the floor: a block done there is sharp, whatever its error.
TEST(Refinement, PassesEndAtTheFloor) {
  Refinement r(1, 10);
  r.coded(flags({0}, 1), 14, errors(5000, 1));
  auto pass = r.next();
  ASSERT_TRUE(pass);
  EXPECT_EQ(pass->qp, 10) << "a step below the floor";
  r.refined(*pass, errors(asCoded(10), 1));
  pass = r.next();
  ASSERT_TRUE(pass) << "it improved: once more";
  r.refined(*pass, errors(asCoded(10), 1));
  EXPECT_TRUE(r.sharp());
}

// A block the rate control coded at the floor needs no pass.
TEST(Refinement, ABlockCodedAtTheFloorIsSharp) {
  Refinement r(2, 10);
  r.coded(flags({0, 1}, 2), 10, errors(5000, 2));
  EXPECT_TRUE(r.sharp());
}

// A block that changes again starts over where the rate control put it.
TEST(Refinement, AChangeStartsABlockOver) {
  Refinement r(2, 1);
  r.coded(flags({0, 1}, 2), 30, errors(5000, 2));
  auto pass = r.next();
  r.refined(*pass, errors(Refinement::kSharpError, 2));
  ASSERT_TRUE(r.sharp());
  r.coded(flags({1}, 2), 36, errors(5000, 2));
  pass = r.next();
  ASSERT_TRUE(pass);
  EXPECT_EQ(pass->qp, 30);
  EXPECT_EQ(pass->coded, flags({1}, 2));
}

}  // namespace
}  // namespace sp::x264
