// The session's rate control against a coder whose pictures cost what a
// model of them says (its coefficient unknown to the rate control): the
// rate kept over time, the bucket's bounds, and a miss paid back.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>

#include "platform/x264/parameters.h"
#include "platform/x264/rate_control.h"

namespace sp::x264 {
namespace {

constexpr int64_t kRate = 6000000;

// What a picture of `measure` costs at `qp` when coded: bits fall by half
// every six quantisers, as x264's do.
double costOf(double coefficient, double measure, int qp) {
  return coefficient * measure / (0.85 * std::exp2((qp - 12) / 6.0)) + 200;
}

// A stream of pictures `fps` a second, each of `measure`, coded by a coder
// of `coefficient` (times a factor a picture, where given), for `seconds`:
// the bits of each, and the bucket seen before each.
struct Coded {
  std::vector<double> bits, fill;
  std::vector<int> qps;
};
Coded stream(RateControl& rc, double fps, double seconds, double measure, double coefficient,
           const std::function<double(int)>& surprise = nullptr) {
  Coded r;
  const int n = int(fps * seconds);
  for (int i = 0; i < n; ++i) {
    rc.elapse(1 / fps);
    r.fill.push_back(rc.fill());
    if (rc.mustHold()) {  // the change waits for the next picture, as the session holds it
      r.bits.push_back(0);
      r.qps.push_back(-1);
      continue;
    }
    const int qp = rc.quantiser(RateControl::Kind::inter, measure, 8160);
    const double bits = costOf(coefficient * (surprise ? surprise(i) : 1), measure, qp);
    rc.coded(RateControl::Kind::inter, measure, 8160, qp, bits);
    r.bits.push_back(bits);
    r.qps.push_back(qp);
  }
  return r;
}

// The quantiser of the last picture coded (not held).
int lastQp(const Coded& r) {
  for (auto q = r.qps.rbegin(); q != r.qps.rend(); ++q)
    if (*q >= 0) return *q;
  return -1;
}

// The most bits in any `window` pictures in a row.
double mostIn(const std::vector<double>& bits, size_t window) {
  double sum = 0, most = 0;
  for (size_t i = 0; i < bits.size(); ++i) {
    sum += bits[i];
    if (i >= window) sum -= bits[i - window];
    most = std::max(most, sum);
  }
  return most;
}

// Full motion at 60 and at 30 a second, on content the model starts out
// wrong about in both directions: the mean rate within 5 % over 20 s, and
// no second above one and a half times the rate.
TEST(RateControl, KeepsTheRateInMotionWhateverItFirstExpects) {
  struct Case {
    double fps, measure, coefficient;
  } cases[] = {
      {60, 2.0e6, 0.3}, {60, 2.0e6, 3.0}, {60, 4.0e5, 1.0}, {30, 2.0e6, 1.0}, {60, 6.0e6, 8.0},
  };
  for (const Case& c : cases) {
    RateControl rc(kRate, kFinestQp, kCoarsestQp);
    Coded r = stream(rc, c.fps, 20, c.measure, c.coefficient);
    const double total = std::accumulate(r.bits.begin(), r.bits.end(), 0.0);
    // Beyond a picture that overdraws the bucket, no second holds more than
    // one and a half seconds of the rate.
    const double largest = *std::max_element(r.bits.begin(), r.bits.end());
    EXPECT_LE(mostIn(r.bits, size_t(c.fps)), 1.5 * kRate + largest) << c.fps << " fps, coefficient " << c.coefficient;
    if (lastQp(r) == kFinestQp) continue;  // the content cannot spend the rate
    EXPECT_NEAR(total / 20, double(kRate), 0.05 * kRate) << c.fps << " fps, coefficient " << c.coefficient;
  }
}

// After a still screen, the first picture of a change takes most of the
// bucket (readable at once), as the model has learnt from the pictures
// before; never more than the bucket holds, which is never more than its
// size however long the screen was still.
TEST(RateControl, AChangeAfterAStillScreenGetsMostOfTheBucket) {
  for (double coefficient : {0.3, 1.0, 5.0}) {
    RateControl rc(kRate, kFinestQp, kCoarsestQp);
    stream(rc, 60, 2, 2.0e6, coefficient);
    rc.elapse(3600);
    EXPECT_EQ(rc.fill(), rc.size());
    const double measure = 4.0e6;
    const int qp = rc.quantiser(RateControl::Kind::inter, measure, 8160);
    const double bits = costOf(coefficient, measure, qp);
    EXPECT_LE(bits, rc.size()) << "coefficient " << coefficient;
    EXPECT_GE(bits, 0.5 * RateControl::kShare * rc.size()) << "coefficient " << coefficient << ", quantiser " << qp;
  }
}

// A picture that cost four times what it was given (the model was wrong
// about it) leaves the bucket short: the pictures after it are coded
// coarser, and within a second the rate is back, with no second above one
// and a half times the rate.
TEST(RateControl, AMissIsPaidBackByThePicturesAfterIt) {
  RateControl rc(kRate, kFinestQp, kCoarsestQp);
  Coded before = stream(rc, 60, 5, 2.0e6, 1.0);
  Coded after = stream(rc, 60, 5, 2.0e6, 1.0, [](int i) { return i == 0 ? 4.0 : 1.0; });
  const int next = *std::find_if(after.qps.begin() + 1, after.qps.end(), [](int q) { return q >= 0; });
  EXPECT_GT(next, lastQp(before)) << "the picture after the miss was not coded coarser";
  std::vector<double> all = before.bits;
  all.insert(all.end(), after.bits.begin(), after.bits.end());
  EXPECT_LE(mostIn(all, 60), 1.5 * kRate);
  const double lastSeconds = std::accumulate(after.bits.begin() + 60, after.bits.end(), 0.0) / 4;
  EXPECT_NEAR(lastSeconds, double(kRate), 0.05 * kRate);
}

// A step in what the pictures hold: the quantiser follows it up and back,
// and the bucket stays within its bounds.
TEST(RateControl, AStepInContentMovesTheQuantiserAndNotTheRate) {
  RateControl rc(kRate, kFinestQp, kCoarsestQp);
  Coded calm = stream(rc, 60, 3, 5.0e5, 1.0);
  Coded busy = stream(rc, 60, 3, 4.0e6, 1.0);
  Coded calmAgain = stream(rc, 60, 3, 5.0e5, 1.0);
  EXPECT_GT(lastQp(busy), lastQp(calm) + 6);
  EXPECT_NEAR(lastQp(calmAgain), lastQp(calm), 1);
  for (const Coded* r : {&calm, &busy, &calmAgain}) {
    EXPECT_LE(*std::max_element(r->fill.begin(), r->fill.end()), rc.size());
    EXPECT_NEAR(std::accumulate(r->bits.end() - 60, r->bits.end(), 0.0), double(kRate), 0.1 * kRate);
  }
}

}  // namespace
}  // namespace sp::x264
