#include "platform/x264/refinement.h"

#include <algorithm>
#include <cmath>

namespace sp::x264 {

void Refinement::coded(const std::vector<uint8_t>& changed, int qp, const std::vector<uint32_t>& error) {
  for (size_t i = 0; i < blocks_.size() && i < changed.size(); ++i) {
    if (!changed[i]) continue;
    Block& b = blocks_[i];
    b.qp = uint8_t(std::clamp(qp, 0, 51));
    b.error = error[i];
    // Coded at the floor already: no pass can code it finer.
    b.state = b.error <= kSharpError || b.qp <= floor_ ? State::sharp : State::fresh;
  }
}

std::optional<int> Refinement::target(const Block& b) const {
  switch (b.state) {
    case State::sharp:
      return std::nullopt;
    case State::improving:
      return b.qp;
    case State::fresh:
    case State::done:
      return std::max(floor_, b.qp - kStep);
  }
  return std::nullopt;
}

std::optional<Refinement::Pass> Refinement::next() const {
  // The coarsest quantiser any macroblock waits for: none is coded coarser
  // than it stands, and those that wait for a finer one come after.
  std::optional<int> qp;
  for (const Block& b : blocks_) {
    if (auto t = target(b)) qp = std::max(qp.value_or(*t), *t);
  }
  if (!qp) return std::nullopt;
  Pass pass{*qp, std::vector<uint8_t>(blocks_.size(), 0)};
  for (size_t i = 0; i < blocks_.size(); ++i) pass.coded[i] = target(blocks_[i]) == qp;
  return pass;
}

bool Refinement::sharp() const {
  return std::none_of(blocks_.begin(), blocks_.end(), [this](const Block& b) { return target(b).has_value(); });
}

namespace {

// The squared error that coding a 16x16 block at quantiser `qp` leaves at
// most, as a rule: uniform quantisation at its step size.
double codingError(int qp) {
  const double step = 0.625 * std::exp2(qp / 6.0);
  return 256 * step * step / 12;
}

}  // namespace

void Refinement::refined(const Pass& pass, const std::vector<uint32_t>& error) {
  const double heldBack = kCodedFactor * codingError(pass.qp);
  for (size_t i = 0; i < blocks_.size() && i < pass.coded.size(); ++i) {
    if (!pass.coded[i]) continue;
    Block& b = blocks_[i];
    const uint32_t before = b.error, after = error[i];
    b.qp = uint8_t(pass.qp);
    b.error = after;
    const bool atFloor = pass.qp <= floor_;
    const bool improved = after < before && (atFloor || before - after >= before / 20);
    if (after <= kSharpError) {
      b.state = State::sharp;
    } else if (improved || after > heldBack) {
      b.state = State::improving;
    } else {
      b.state = atFloor ? State::sharp : State::done;
    }
  }
}

}  // namespace sp::x264
