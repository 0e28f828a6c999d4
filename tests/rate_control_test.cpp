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


// A stream in steady motion at 60 a second of pictures of `measure`, then
// a frame's time: the bucket and what is usual as that motion leaves them.
RateControl inMotion(double measure) {
  RateControl rc(kRate, kFinestQp, kCoarsestQp);
  stream(rc, 60, 3, measure, 1.0);
  rc.elapse(1.0 / 60);
  return rc;
}

// What a picture may spend, by its kind and by how busy it is against the
// pictures lately: a key frame, and a new screen (three times as busy),
// three quarters of what the bucket holds, a pass half of it; a change
// twice as busy about one and a half times what one as busy as lately
// gets, one half as busy two thirds of it, and a far calmer one a quarter.
TEST(RateControl, WhatAPictureMaySpendFollowsItsKindAndHowBusyItIs) {
  using Kind = RateControl::Kind;
  constexpr double kUsual = 2.0e6;
  const RateControl rc = inMotion(kUsual);
  const double usual = rc.budget(Kind::inter, kUsual);
  ASSERT_LT(usual, 0.1 * rc.fill()) << "the bucket leaves no room to tell the cases apart";
  struct Case {
    const char* what;
    Kind kind;
    double busier;    // its measure against the pictures' lately
    double ofBucket;  // what it may spend, as a share of the bucket; or
    double ofUsual;   // as a share of what a change as busy as lately gets
  } cases[] = {
      {"a key frame", Kind::intra, 1, 0.75, 0},
      {"a key frame calmer than the changes lately", Kind::intra, 0.05, 0.75, 0},
      {"a pass", Kind::pass, 1, 0.5, 0},
      {"a new screen", Kind::inter, 3, 0.75, 0},
      {"a change twice as busy", Kind::inter, 2, 0, 1.52},
      {"a change half as busy", Kind::inter, 0.5, 0, 0.66},
      {"a change a twentieth as busy", Kind::inter, 0.05, 0, 0.25},
  };
  for (const Case& c : cases) {
    const double budget = rc.budget(c.kind, c.busier * kUsual);
    if (c.ofBucket > 0) {
      EXPECT_NEAR(budget / rc.fill(), c.ofBucket, 1e-9) << c.what;
    } else {
      EXPECT_NEAR(budget / usual, c.ofUsual, 0.01) << c.what;
    }
  }
}

// In steady motion the bucket settles about half full, which leaves room
// for a larger change and for refinement once the screen is still, at 60
// and at 30 a second, on content the model starts out wrong about.
TEST(RateControl, InSteadyMotionTheBucketSettlesHalfFull) {
  struct Case {
    double fps, measure, coefficient;
  } cases[] = {
      {60, 2.0e6, 0.3}, {60, 2.0e6, 1.0}, {60, 4.0e5, 3.0}, {30, 2.0e6, 1.0},
  };
  for (const Case& c : cases) {
    RateControl rc(kRate, kFinestQp, kCoarsestQp);
    Coded r = stream(rc, c.fps, 10, c.measure, c.coefficient);
    ASSERT_GT(lastQp(r), kFinestQp) << "the content cannot spend the rate: " << c.fps << " fps, coefficient " << c.coefficient;
    const size_t half = r.fill.size() / 2;
    const double mean = std::accumulate(r.fill.begin() + ptrdiff_t(half), r.fill.end(), 0.0) / double(r.fill.size() - half);
    EXPECT_NEAR(mean / rc.size(), 0.5, 0.15) << c.fps << " fps, coefficient " << c.coefficient;
  }
}

// A change may spend the rate over the time since the picture coded last,
// however many pictures went in between (held, or of skipped blocks), up to
// half a second's worth: from a full bucket, a calm change half a second
// after the last picture gets thirty times what one a frame after it gets,
// and one a minute after it no more.
TEST(RateControl, AChangeMaySpendTheTimeSinceThePictureCodedLastUpToHalfASecond) {
  using Kind = RateControl::Kind;
  constexpr double kUsual = 2.0e6, kCalm = kUsual / 20;
  RateControl last = inMotion(kUsual);
  last.elapse(60);
  last.coded(Kind::inter, kUsual, 8160, 30, 0);  // the last picture, paid for by no one: the bucket stays full
  ASSERT_EQ(last.fill(), last.size());
  RateControl aFrame = last;
  aFrame.elapse(1.0 / 60);
  const double perFrame = aFrame.budget(Kind::inter, kCalm);
  struct Case {
    const char* what;
    double seconds;
    int pictures;  // the time in as many pictures
    double frames;  // what it may spend, in frames' worth
  } cases[] = {
      {"a tenth of a second", 0.1, 1, 6},
      {"a tenth of a second in six pictures", 0.1, 6, 6},
      {"half a second", 0.5, 1, 30},
      {"half a second in thirty pictures", 0.5, 30, 30},
      {"a minute", 60, 1, 30},
  };
  for (const Case& c : cases) {
    RateControl rc = last;
    for (int i = 0; i < c.pictures; ++i) rc.elapse(c.seconds / c.pictures);
    EXPECT_NEAR(rc.budget(Kind::inter, kCalm) / perFrame, c.frames, 0.01 * c.frames) << c.what;
  }
}

// In motion (pictures less than a quarter of a second apart) a change is
// coded at most four quantisers finer than the change before it, however
// much room the bucket has; a change after a longer pause, and a key frame,
// as fine as the room allows. A pass in between does not count as the
// change before.
TEST(RateControl, InMotionAChangeIsCodedAtMostFourQuantisersFinerThanTheOneBefore) {
  using Kind = RateControl::Kind;
  constexpr double kMeasure = 2.0e6, kCalm = kMeasure / 16;
  constexpr int kBefore = 36;
  struct Case {
    const char* what;
    Kind kind;
    double after;       // seconds after the picture before
    bool passBetween;   // a pass at a fine quantiser came between
    bool limited;
  } cases[] = {
      {"a change a frame after a change", Kind::inter, 1.0 / 60, false, true},
      {"a change a fifth of a second after a change", Kind::inter, 0.2, false, true},
      {"a change a third of a second after a change", Kind::inter, 1.0 / 3, false, false},
      {"a key frame a frame after a change", Kind::intra, 1.0 / 60, false, false},
      {"a change a frame after a pass that followed a change", Kind::inter, 1.0 / 60, true, true},
  };
  for (const Case& c : cases) {
    RateControl rc(kRate, kFinestQp, kCoarsestQp);
    rc.coded(Kind::inter, kMeasure, 8160, kBefore, costOf(1.0, kMeasure, kBefore));
    if (c.passBetween) rc.coded(Kind::pass, 1000, 100, 12, 2000);
    rc.elapse(c.after);
    const int qp = rc.quantiser(c.kind, kCalm, 500);
    if (c.limited) {
      EXPECT_EQ(qp, kBefore - 4) << c.what;
    } else {
      EXPECT_LT(qp, kBefore - 4) << c.what;
    }
  }
}

// What the changes lately held moves a tenth of the way with each change,
// and jumps to a new screen (three times as busy) at once; what a key frame
// or a pass holds does not count, and the first change after the first key
// frame is taken as usual. Seen in what a change gets against a twin stream
// whose pictures were all changes as busy as the ones before (each picture
// of either cost the same, so their buckets stay alike).
TEST(RateControl, WhatIsUsualFollowsTheChangesAndNothingElse) {
  using Kind = RateControl::Kind;
  constexpr double kUsual = 2.0e6;
  const RateControl fresh(kRate, kFinestQp, kCoarsestQp), inMotionAlready = inMotion(kUsual);
  struct Case {
    const char* what;
    bool inMotion;  // changes as busy came before the twins parted; or nothing
    Kind kind;
    double busier;  // what the pictures after the twins parted held, against those before
    int pictures;
    double probe;   // the change then asked about, against those before
    double low, high;  // what it may spend, against what it would in the twin
  } cases[] = {
      {"one change twice as busy", true, Kind::inter, 2, 1, 1, 0.92, 0.97},
      {"ten changes twice as busy", true, Kind::inter, 2, 10, 1, 0.7, 0.8},
      {"a new screen, then one as busy", true, Kind::inter, 10, 1, 10, 0.99, 1.01},
      {"a key frame ten times as busy", true, Kind::intra, 10, 1, 1, 0.99, 1.01},
      {"a pass ten times as busy", true, Kind::pass, 10, 1, 1, 0.99, 1.01},
      {"the first key frame, then a change", false, Kind::intra, 1, 1, 1, 0.99, 1.01},
  };
  for (const Case& c : cases) {
    RateControl rc = c.inMotion ? inMotionAlready : fresh, twin = rc;
    for (int i = 0; i < c.pictures; ++i) {
      rc.coded(c.kind, c.busier * kUsual, 8160, 30, kRate / 60.0);
      twin.coded(Kind::inter, kUsual, 8160, 30, kRate / 60.0);
      rc.elapse(1.0 / 60);
      twin.elapse(1.0 / 60);
    }
    ASSERT_EQ(rc.fill(), twin.fill());
    const double share = rc.budget(Kind::inter, c.probe * kUsual) / twin.budget(Kind::inter, kUsual);
    EXPECT_GE(share, c.low) << c.what;
    EXPECT_LE(share, c.high) << c.what;
  }
}

// The model of each kind, as it learns from the pictures coded: the first
// is taken as it came (its bits foreseen exactly at its quantiser, the
// content's halving every six quantisers), apart for each kind; a picture
// of a few blocks teaches nothing; each after the first moves the model
// part of the way, and no further than eightfold.
TEST(RateControl, EachKindsModelLearnsFromWhatItsPicturesCost) {
  using Kind = RateControl::Kind;
  constexpr int kQp = 24, kBlocks = 2000;
  const RateControl fresh(kRate, kFinestQp, kCoarsestQp);
  // Its content's bits at `qp`: what it foresees less what it foresees of
  // the same picture holding nothing.
  auto content = [](const RateControl& rc, Kind kind, double measure, int qp) {
    return rc.predict(kind, measure, kBlocks, qp) - rc.predict(kind, 0, kBlocks, qp);
  };
  const Kind kinds[] = {Kind::inter, Kind::intra, Kind::pass};
  for (Kind kind : kinds) {
    const std::string what = "kind " + std::to_string(int(kind));
    constexpr double kMeasure = 1.0e6;
    // The first picture of this kind: the model is taken from it.
    RateControl rc = fresh;
    const double bits = 3 * fresh.predict(kind, kMeasure, kBlocks, kQp);
    rc.coded(kind, kMeasure, kBlocks, kQp, bits);
    EXPECT_NEAR(rc.predict(kind, kMeasure, kBlocks, kQp), bits, 1e-9 * bits) << what;
    EXPECT_NEAR(content(rc, kind, kMeasure, kQp - 6), 2 * content(rc, kind, kMeasure, kQp), 1e-6 * bits) << what;
    EXPECT_NEAR(content(rc, kind, kMeasure, kQp + 6), content(rc, kind, kMeasure, kQp) / 2, 1e-6 * bits) << what;
    for (Kind other : kinds) {
      if (other == kind) continue;
      EXPECT_EQ(rc.predict(other, kMeasure, kBlocks, kQp), fresh.predict(other, kMeasure, kBlocks, kQp))
          << what << " taught kind " << int(other);
    }
    // A picture of a few blocks teaches nothing.
    RateControl few = fresh;
    const double small = kind == Kind::inter ? 64 * 200 : 64 * 12;
    few.coded(kind, small, 8, kQp, 100 * fresh.predict(kind, small, 8, kQp));
    EXPECT_EQ(few.predict(kind, kMeasure, kBlocks, kQp), fresh.predict(kind, kMeasure, kBlocks, kQp))
        << what << ": learnt from a few blocks";
    few.coded(kind, 0, 0, kQp, 1000);
    EXPECT_EQ(few.predict(kind, kMeasure, kBlocks, kQp), fresh.predict(kind, kMeasure, kBlocks, kQp))
        << what << ": learnt from a picture that holds nothing";
    // A second picture that cost `times` what the model foresaw of its content.
    auto after = [&](double times) {
      RateControl next = rc;
      next.coded(kind, kMeasure, kBlocks, kQp,
                 next.predict(kind, 0, kBlocks, kQp) + times * content(next, kind, kMeasure, kQp));
      return content(next, kind, kMeasure, kQp) / content(rc, kind, kMeasure, kQp);
    };
    EXPECT_GT(after(2), 1.1) << what;
    EXPECT_LT(after(2), 1.9) << what << ": one picture moved the model all the way";
    EXPECT_GT(after(8), after(2)) << what;
    EXPECT_NEAR(after(1000), after(8), 1e-9) << what << ": one picture moved the model more than eightfold";
  }
}

// Every bit that goes out is taken from the bucket, whether the model
// foresaw it (a picture coded) or not (one the session wrote itself): a
// pass codes only while the bucket holds half its size or more, and a
// change waits while it holds less than nothing.
TEST(RateControl, APassWaitsForHalfTheBucketAndAChangeForABucketThatHoldsSomething) {
  struct Case {
    double taken;  // as a share of the bucket's size
    bool roomForPass, mustHold;
  } cases[] = {
      {0, true, false}, {0.5, true, false}, {0.52, false, false}, {1.0, false, false}, {1.02, false, true},
  };
  for (const Case& c : cases) {
    for (bool modelled : {true, false}) {
      RateControl rc(kRate, kFinestQp, kCoarsestQp);
      const double bits = c.taken * rc.size();
      if (modelled) {
        rc.coded(RateControl::Kind::inter, 1000, 10, 30, bits);
      } else {
        rc.spent(bits);
      }
      const std::string what = std::to_string(c.taken) + " of the bucket " + (modelled ? "coded" : "spent");
      EXPECT_EQ(rc.roomForPass(), c.roomForPass) << what;
      EXPECT_EQ(rc.mustHold(), c.mustHold) << what;
    }
  }
}

}  // namespace
}  // namespace sp::x264
