#include "platform/x264/rate_control.h"

#include <algorithm>
#include <cmath>

namespace sp::x264 {

namespace {

// x264's step size of quantiser `qp`, in its own units.
double qscale(int qp) { return 0.85 * std::exp2((qp - 12) / 6.0); }

// Bits a coded macroblock costs beyond its content (its type, its motion),
// and a picture beyond its macroblocks (its slice headers).
constexpr double kBlockBits = 1, kPictureBits = 96;

// Before the first picture of a kind, a coefficient at the coarse end of
// what was seen (changes on their absolute differences: 0 to 0.36 on the
// benches' screens, up to 1.25 on the tests' noise; key frames on their
// spread: 0.18 to 3.4 on screens, 12.7 on noise; passes on their error: up
// to 18 on noise). Noise then costs more than foreseen once, and the
// bucket holds the next change for it.
constexpr double kFirstCoefficient[3] = {1.5, 4, 4};

}  // namespace

RateControl::RateControl(int64_t bitsPerSecond, int minQp, int maxQp)
    : rate_(double(bitsPerSecond)),
      size_(double(bitsPerSecond) * kBufferSeconds),
      fill_(size_),
      minQp_(minQp),
      maxQp_(maxQp),
      models_{{kFirstCoefficient[0]}, {kFirstCoefficient[1]}, {kFirstCoefficient[2]}} {}

void RateControl::elapse(double seconds) {
  if (seconds <= 0) return;
  fill_ = std::min(size_, fill_ + rate_ * seconds);
  sinceCoded_ += seconds;
}

double RateControl::budget(Kind kind, double measure) const {
  if (kind == Kind::pass) return 0.5 * fill_;
  // A key frame costs many pictures coded with a reference, and those after
  // it refer to it: it may take what a picture may take at most.
  if (kind == Kind::intra) return kShare * fill_;
  // So may a picture far busier than those lately: a new page, a window
  // that opens, readable at once.
  if (usual_ > 0 && measure >= kNewScreen * usual_) return kShare * fill_;
  const double income = rate_ * std::min(sinceCoded_, kBufferSeconds);
  const double busier = usual_ > 0 ? std::clamp(std::pow(measure / usual_, 0.6), 0.25, 4.0) : 1;
  const double level = std::clamp(fill_ / (kLevel * size_), 0.25, 2.0);
  return std::min(income * busier * level, kShare * fill_);
}

double RateControl::predict(Kind kind, double measure, int blocks, int qp) const {
  return models_[int(kind)].coefficient * measure / qscale(qp) + kBlockBits * blocks + kPictureBits;
}

int RateControl::quantiser(Kind kind, double measure, int blocks) const {
  const double bits = budget(kind, measure);
  const int finest = kind == Kind::inter && sinceCoded_ < kMotionSeconds ? std::max(minQp_, lastQp_ - kQpStep) : minQp_;
  for (int qp = finest; qp < maxQp_; ++qp)
    if (predict(kind, measure, blocks, qp) <= bits) return qp;
  return maxQp_;
}

void RateControl::coded(Kind kind, double measure, int blocks, int qp, double bits) {
  fill_ -= bits;
  sinceCoded_ = 0;
  if (kind != Kind::pass) lastQp_ = qp;
  // A new screen is what the pictures hold from now on.
  if (kind == Kind::inter) usual_ = usual_ > 0 && measure < kNewScreen * usual_ ? 0.9 * usual_ + 0.1 * measure : measure;
  // Too little to learn from: a few blocks cost their overhead.
  if (measure < (kind == Kind::inter ? 64 * 256 : 64 * 16)) return;
  Model& m = models_[int(kind)];
  const double content = std::max(bits - kBlockBits * blocks - kPictureBits, 0.0);
  const double seen = std::clamp(content * qscale(qp) / measure, m.coefficient / 8, m.coefficient * 8);
  m.coefficient = m.learnt ? 0.6 * m.coefficient + 0.4 * seen : seen;
  m.learnt = true;
}

}  // namespace sp::x264
