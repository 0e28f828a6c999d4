// The session's rate control against a model encoder whose bits follow the
// complexity over the quantiser's step, with a factor the control does not
// know.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <vector>

#include "platform/x264/rate_control.h"

using namespace sp;

namespace {

constexpr double kRate = 6e6;

double bitsAt(double complexity, int qp, double factor) {
  return std::max(300.0, factor * complexity / std::exp2((qp - 12) / 6.0));
}

struct Outcome {
  double meanRate = 0;      // bits a second over the run
  double mostInASecond = 0;  // bits in any one second
  double highestFill = 0;
  int coarsest = 0, finest = 51;
  int held = 0;  // pictures that waited for the rate
};

// `seconds` of pictures at `fps`, each of the complexity `at` gives for its
// time, coded as the control says (or held while it is overdrawn).
Outcome simulate(double seconds, int fps, double factor, const std::function<double(double)>& at) {
  x264::RateControl rc(kRate);
  Outcome r;
  std::deque<std::pair<double, double>> window;  // time, bits
  double total = 0, windowBits = 0;
  const double step = 1.0 / fps;
  for (double t = 0; t < seconds; t += step) {
    rc.elapse(t == 0 ? 0 : step);
    r.highestFill = std::max(r.highestFill, rc.fill());
    const double complexity = at(t);
    if (complexity <= 0) continue;
    if (rc.overdrawn()) {
      ++r.held;
      continue;
    }
    const int qp = rc.quantiser(complexity, t == 0, t == 0, 0, 40);
    const double bits = bitsAt(complexity, qp, factor);
    rc.coded(complexity, t == 0, qp, bits);
    r.coarsest = std::max(r.coarsest, qp);
    r.finest = std::min(r.finest, qp);
    total += bits;
    window.emplace_back(t, bits);
    windowBits += bits;
    while (window.front().first <= t - 1.0) {
      windowBits -= window.front().second;
      window.pop_front();
    }
    r.mostInASecond = std::max(r.mostInASecond, windowBits);
  }
  r.meanRate = total / seconds;
  return r;
}

// Full motion of steady complexity, whatever the encoder's true factor:
// the rate within 5 % of the one set, no second above 1.5 times it, and
// the bucket never above its size.
TEST(RateControl, FullMotionKeepsTheRateWhateverTheContent) {
  struct Case {
    const char* what;
    double complexity, factor;
  } cases[] = {
      {"text scrolling", 2e7, 0.02},
      {"busy content", 6e7, 0.05},
      {"a factor ten times the first guess", 2e7, 0.2},
      {"a factor ten times under it", 2e7, 0.002},
  };
  for (const Case& c : cases) {
    Outcome r = simulate(20, 60, c.factor, [&](double) { return c.complexity; });
    EXPECT_NEAR(r.meanRate, kRate, kRate * 0.05) << c.what;
    EXPECT_LE(r.mostInASecond, kRate * 1.5) << c.what;
    EXPECT_LE(r.highestFill, kRate * x264::RateControl::kBucketSeconds) << c.what;
  }
}

// A step in complexity: the quantiser rises to pay for it, and the rate
// holds across the step.
TEST(RateControl, AStepInComplexityIsPaidWithACoarserQuantiser) {
  x264::RateControl rc(kRate);
  auto settle = [&](double complexity) {
    int qp = 0;
    for (int i = 0; i < 120; ++i) {
      rc.elapse(1.0 / 60);
      qp = rc.quantiser(complexity, false, false, 0, 40);
      rc.coded(complexity, false, qp, bitsAt(complexity, qp, 0.03));
    }
    return qp;
  };
  const int before = settle(1e7);
  const int after = settle(8e7);
  EXPECT_GE(after - before, 12) << "8 times the complexity is three doublings of the step: " << before << " then " << after;
  EXPECT_FALSE(rc.overdrawn());
}

// A still spell fills the bucket to its size and no further; the change
// after it may take most of it, one in motion only its share.
TEST(RateControl, AfterAStillSpellAChangeIsCodedFinerThanInMotion) {
  x264::RateControl rc(kRate);
  for (int i = 0; i < 60; ++i) {  // motion: the bucket near its share
    rc.elapse(1.0 / 60);
    const int qp = rc.quantiser(4e7, false, false, 0, 40);
    rc.coded(4e7, false, qp, bitsAt(4e7, qp, 0.03));
  }
  rc.elapse(1.0 / 60);
  const int inMotion = rc.quantiser(4e7, false, false, 0, 40);
  rc.elapse(10);
  EXPECT_DOUBLE_EQ(rc.fill(), rc.size());
  const int fresh = rc.quantiser(4e7, false, true, 0, 40);
  EXPECT_LT(fresh, inMotion);
}

// A burst that costs more than the bucket holds leaves it overdrawn, and
// changes wait until the rate has paid it back, and the rate over the run
// still holds.
TEST(RateControl, ABurstIsPaidBackBeforeTheNextChange) {
  x264::RateControl rc(kRate);
  rc.coded(1e8, true, 20, 9e6);  // a key frame far beyond the bucket
  EXPECT_TRUE(rc.overdrawn());
  int waited = 0;
  while (rc.overdrawn() && waited < 600) {
    rc.elapse(1.0 / 60);
    ++waited;
  }
  // What was overdrawn, paid back at the rate: no sooner and no later.
  EXPECT_NEAR(waited, (9e6 - rc.size()) / kRate * 60, 2) << "pictures held";
  Outcome r = simulate(20, 60, 0.05, [](double t) { return t < 0.5 ? 4e8 : 2e7; });
  EXPECT_LE(r.meanRate, kRate * 1.05);
  EXPECT_GT(r.held, 0) << "a burst beyond the coarsest quantiser held nothing";
}

}  // namespace
