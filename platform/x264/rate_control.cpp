#include "platform/x264/rate_control.h"

#include <algorithm>
#include <cmath>

namespace sp::x264 {

namespace {
// The model's factors before the first picture of each kind, from 1080p
// screen content: a full change costs about 0.02 bits per unit of
// complexity at step 1, a key frame 0.05.
constexpr double kFirstFactor = 0.02;
constexpr double kFirstKeyFactor = 0.05;
// How much of each picture's measure the model takes in.
constexpr double kLearn = 0.5;
// A change smaller than this costs its headers, whatever its quantiser.
constexpr double kLeastBits = 400;
}  // namespace

RateControl::RateControl(double bitsPerSecond, double bucketSeconds)
    : rate_(bitsPerSecond),
      size_(bitsPerSecond * bucketSeconds),
      fill_(size_),
      factor_{kFirstFactor, kFirstKeyFactor} {}

double RateControl::step(int qp) { return std::exp2((qp - 12) / 6.0); }

void RateControl::elapse(double seconds) { fill_ = std::min(size_, fill_ + rate_ * std::max(0.0, seconds)); }

int RateControl::quantiser(double complexity, bool key, bool fresh, int finest, int coarsest) const {
  const double budget = std::max(kLeastBits, (fresh ? kFreshShare : kShare) * fill_);
  // bits = factor * complexity / step: the finest step that fits.
  const double wanted = factor_[key] * complexity / budget;
  const int qp = wanted > 0 ? int(std::ceil(12 + 6 * std::log2(wanted))) : finest;
  return std::clamp(qp, finest, coarsest);
}

void RateControl::coded(double complexity, bool key, int qp, double bits) {
  fill_ -= bits;
  // A picture of almost nothing (its headers) says nothing of the factor.
  if (complexity <= 0 || bits < kLeastBits) return;
  const double seen = bits * step(qp) / complexity;
  factor_[key] = (1 - kLearn) * factor_[key] + kLearn * seen;
}

}  // namespace sp::x264
